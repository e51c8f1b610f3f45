// The credential store against a real Secret Service (gnome-keyring, started
// by run_with_keyring.sh in a D-Bus session of its own), and without one.
#include <cstdlib>

#include "../support/skip.h"
#include "service_support.h"

using namespace svtest;

TEST(Credentials, RoundTripThroughTheSecretService) {
  if (!std::getenv("SORVIO_TEST_KEYRING")) SORVIO_SKIP_OR_FAIL_IN_CI("no Secret Service: run it through run_with_keyring.sh");
  auto app = make_app();
  const std::string key = "sv_ai_api_key";
  EXPECT_TRUE(call(*app, "plugin:credentials|delete", {{"name", key}}).ok);
  EXPECT_TRUE(call(*app, "plugin:credentials|get", {{"name", key}}).json().is_null());
  Answer set = call(*app, "plugin:credentials|set", {{"name", key}, {"value", "sk-测试-123"}});
  ASSERT_TRUE(set.ok) << set.payload;
  ASSERT_TRUE(call(*app, "plugin:credentials|set", {{"name", "sv_amap_key"}, {"value", "amap"}}).ok);
  EXPECT_EQ(call(*app, "plugin:credentials|get", {{"name", key}}).json(), "sk-测试-123");
  ASSERT_TRUE(call(*app, "plugin:credentials|set", {{"name", key}, {"value", "sk-new"}}).ok);
  EXPECT_EQ(call(*app, "plugin:credentials|get", {{"name", key}}).json(), "sk-new");
  EXPECT_TRUE(call(*app, "plugin:credentials|delete", {{"name", key}}).ok);
  EXPECT_TRUE(call(*app, "plugin:credentials|get", {{"name", key}}).json().is_null());
  EXPECT_EQ(call(*app, "plugin:credentials|get", {{"name", "sv_amap_key"}}).json(), "amap");
  for (const char* bad : {"", "a b", "../x"})
    EXPECT_FALSE(call(*app, "plugin:credentials|get", {{"name", bad}}).ok) << bad;
}

TEST(Credentials, UnreachableStoreReadsAsAbsentAndStoresNothing) {
  if (std::getenv("SORVIO_TEST_KEYRING")) GTEST_SKIP() << "runs without a session bus";
  // No session bus to find, and no display through which one could be started.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  unsetenv("DISPLAY");
  setenv("XDG_RUNTIME_DIR", (test_home() + "/no-runtime").c_str(), 1);
  auto app = make_app();
  Answer get = call(*app, "plugin:credentials|get", {{"name", "sv_ai_api_key"}});
  ASSERT_TRUE(get.ok) << get.payload;
  EXPECT_TRUE(get.json().is_null());
  Answer set = call(*app, "plugin:credentials|set", {{"name", "sv_ai_api_key"}, {"value", "sk-1"}});
  EXPECT_FALSE(set.ok);
  EXPECT_EQ(set.payload.rfind("无法保存到系统密钥环：", 0), 0u) << set.payload;
  // Nothing was written anywhere under the home folder instead.
  for (auto& e : std::filesystem::recursive_directory_iterator(test_home()))
    if (e.is_regular_file()) EXPECT_EQ(slurp(e.path()).find("sk-1"), std::string::npos) << e.path();
}
