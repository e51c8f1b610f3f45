/*
 * Pins the values built into the application: its identity, window, updater settings, package data
 * and icon, and the ordering of versions. The AppContext tests then check that these parts arrive
 * together in one context, which is built on a thread with a large stack. The version is written
 * out in several tests, so a release has to change them all.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include "config/app_config.h"
#include "config/capability.h"
#include "src/main/app.h"

using namespace sorvio;

TEST(AppConfig, IdentityAndTheOneWindow) {
  auto c = config::app_config();
  EXPECT_EQ(c.product_name, "灵序坊 Sorvio");
  EXPECT_EQ(c.version, "0.0.108");
  EXPECT_EQ(c.identifier, "com.sorvio.app");
  ASSERT_EQ(c.windows.size(), 1u);
  const auto& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "灵序坊 Sorvio");
  EXPECT_EQ(w.width, 1000.0);
  EXPECT_EQ(w.height, 720.0);
  EXPECT_TRUE(w.create && w.drag_drop_enabled && w.visible && w.focus);
  EXPECT_TRUE(w.decorations && w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.center || w.fullscreen || w.maximized || w.transparent || w.always_on_top || w.always_on_bottom);
  EXPECT_FALSE(w.zoom_hotkeys_enabled || w.browser_extensions_enabled || w.incognito);
  // The configuration sets no policy; the shell's page_content_policy composes the one put into
  // the page.
  EXPECT_FALSE(c.csp.has_value());
  EXPECT_EQ(c.build.frontend_dist, "../dist");
}

TEST(AppConfig, UpdaterSettingsHoldOneFeedAndAMinisignKey) {
  auto c = config::app_config();
  ASSERT_TRUE(c.plugins.contains("updater"));
  ASSERT_EQ(c.plugins.size(), 1u);
  const auto& u = c.plugins["updater"];
  ASSERT_EQ(u["endpoints"].size(), 1u);
  std::string endpoint = u["endpoints"][0];
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  // "/latest.json" is 12 characters long. An endpoint shorter than that would make substr throw.
  EXPECT_EQ(endpoint.substr(endpoint.size() - 12), "/latest.json");
  std::string key = u["pubkey"];
  EXPECT_EQ(key.size(), 152u);
}

TEST(AppConfig, PackageAndIcon) {
  auto p = config::package_info();
  EXPECT_EQ(p.name, "灵序坊 Sorvio");
  EXPECT_EQ(p.version.to_string(), "0.0.108");
  EXPECT_EQ(p.description, "灵序坊 Sorvio - 本地 AI 文件重命名");
  EXPECT_EQ(p.crate_name, "sorvio");
  auto icon = config::default_window_icon();
  EXPECT_EQ(icon.width, 512u);
  EXPECT_EQ(icon.height, 512u);
  // 512 x 512 pixels at 4 bytes each make 1048576 bytes, so the icon is held as raw pixels.
  EXPECT_EQ(icon.size, 1048576u);
}

// Numeric pre-release parts compare as numbers, so 2 comes before 10, and they rank below parts
// with letters. A longer pre-release outranks its own prefix, a release outranks its pre-releases,
// and build data is ignored.
TEST(SemVer, ParseAndOrder) {
  EXPECT_FALSE(config::SemVer::parse("1.2"));
  EXPECT_FALSE(config::SemVer::parse("01.2.3"));
  EXPECT_FALSE(config::SemVer::parse("1.2.3-"));
  EXPECT_FALSE(config::SemVer::parse("v1.2.3"));
  struct Case {
    const char *a, *b;
    int want;
  } cases[] = {{"0.0.108", "0.0.109", -1}, {"0.1.0", "0.0.999", 1},  {"1.0.0-rc.1", "1.0.0", -1},
               {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-2", "1.0.0-10", -1}, {"1.0.0-a", "1.0.0-1", 1},
               {"1.0.0+build", "1.0.0", 0}};
  for (auto& c : cases) {
    auto a = config::SemVer::parse(c.a), b = config::SemVer::parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(a->compare(*b), c.want) << c.a << " vs " << c.b;
    // Swapping the operands must flip the sign, which catches a comparison that is right in one
    // direction only.
    EXPECT_EQ(b->compare(*a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(AppContext, CarriesConfigCapabilityAssetsAndPackage) {
  auto ctx = app::generate_app_context(shell::embedded_assets());
  EXPECT_EQ(ctx.config.identifier, "com.sorvio.app");
  EXPECT_EQ(ctx.capability.windows, std::vector<std::string>{"main"});
  // Compares addresses: the context refers to the one embedded registry and does not hold a copy.
  EXPECT_EQ(ctx.assets, &shell::embedded_assets());
  EXPECT_EQ(ctx.package.version.to_string(), "0.0.108");
  EXPECT_EQ(ctx.default_icon.size, 1048576u);
}

TEST(AppContext, IsBuiltOnAThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  // The callback runs on the builder thread, so the attributes it reads are that thread's. The
  // call returns the finished context, so stack has been written by the time it is checked.
  auto ctx = app::build_context_on_big_stack(shell::embedded_assets(), [&](const shell::AssetRegistry& a) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    return app::generate_app_context(a);
  });
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_EQ(ctx.config.version, "0.0.108");
}

TEST(AppContext, AFailedBuildEndsTheProcessWithStatus101) {
  // The statement runs in a child process, so ending it leaves the test program running. Both the
  // exit status and the text on standard error must match.
  EXPECT_EXIT(app::build_context_on_big_stack(shell::embedded_assets(),
                                              [](const shell::AssetRegistry&) -> shell::AppContext {
                                                // The lambda needs its written return type, because
                                                // a body that only throws would be deduced as void.
                                                throw std::runtime_error("broken");
                                              }),
              testing::ExitedWithCode(101), "generated application context failed during its creation");
}
