// The engine commands called from the page of the real window.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../support/process_util.h"

using nlohmann::json;

TEST(EngineWindow, CommandsAnswerThePage) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("engine-cmds");
  auto child = testproc::start(
      {SORVIO_HARNESS_BIN, "--eval", std::string(SORVIO_ENGINE_SCRIPTS) + "/engine_commands.js", "--timeout", "60000"},
      home);
  auto status = child.wait_exit(90000);
  ASSERT_TRUE(status.has_value()) << "harness did not end";
  ASSERT_EQ(*status, 0) << child.output();
  std::string out = child.output();
  json r = testproc::last_json_report(out);
  ASSERT_TRUE(r.contains("info")) << out;
  EXPECT_TRUE(r["info"]["ok"]);
  auto& info = r["info"]["value"];
  EXPECT_EQ(info["engineOk"], false);
  EXPECT_EQ(info["modelBytes"], 3382522816ull);
  EXPECT_EQ(info["modelHave"], 0);
  EXPECT_EQ(info["port"], 0);
  EXPECT_EQ(info["error"], "");
  EXPECT_EQ(r["infoKeys"], json({"engineOk", "modelReady", "modelBytes", "modelHave", "running", "port", "device",
                                 "error", "supported", "cudaUpgrade"}));
  EXPECT_TRUE(r["stop"]["ok"]);
  EXPECT_TRUE(r["stop"]["value"].is_null());
  for (const char* k : {"noWhich", "numberWhich"}) {
    EXPECT_FALSE(r[k]["ok"]) << k;
    ASSERT_TRUE(r[k]["error"].is_string()) << k << ": the rejection is a plain string";
    std::string e = r[k]["error"];
    EXPECT_NE(e.find("which"), std::string::npos) << e;
    EXPECT_NE(e.find("model_download"), std::string::npos) << e;
  }
  EXPECT_TRUE(r["start"]["ok"]);
  EXPECT_EQ(r["start"]["value"]["error"], "AI 引擎还没下载：回到设置里点「下载 AI 模型」会自动装好");
  EXPECT_FALSE(r["caseDiffers"]["ok"]);
  EXPECT_EQ(r["caseDiffers"]["error"], "command Engine_Stop not found");
}
