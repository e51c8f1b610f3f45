// Status record, server locator and health probe.
#include <gtest/gtest.h>

#include "engine_test_util.h"
#include "src/engine/engine_state.h"

using namespace sorvio::engine;
using namespace enginetest;

namespace {

// Answers every request with `reply` exactly as given, status line and all
// (or holds the connection without a word when it is empty).
struct RawServer : HttpServer {
  explicit RawServer(std::string reply) {
    route("*", "*", [reply](const HttpRequest&, HttpResponse& res) {
      if (reply.empty())
        res.stall = true;
      else
        res.raw = reply;
    });
  }
};

}  // namespace

TEST(EngineInfo, SerialisesTheTenKeysInOrderCompactly) {
  EngineInfo info;
  info.engine_ok = true;
  info.model_bytes = 3382522816ull;
  info.model_have = 12;
  info.port = 40123;
  EXPECT_EQ(serialize_engine_info(info),
            R"({"engineOk":true,"modelReady":false,"modelBytes":3382522816,"modelHave":12,"running":false,)"
            R"("port":40123,"device":"","error":"","supported":true,"cudaUpgrade":false})");
  info.error = "引擎\"坏\"";
  EXPECT_NE(serialize_engine_info(info).find(R"("error":"引擎\"坏\"")"), std::string::npos);
}

TEST(EngineInfo, ModelFilesAtExactCatalogueSizes) {
  TempDir tmp;
  auto env = test_env(tmp.path);
  env.catalogue = default_catalogue();
  EngineState st;
  fs::path models = fs::path(*env.dirs.data_dir) / "models";
  struct Case {
    const char* name;
    int64_t main_size, proj_size;  // -1: absent
    bool part_beside;
    bool ready;
    uint64_t have;
  };
  const Case cases[] = {
      {"both exact", 2546342176, 836180640, false, true, 3382522816ull},
      {"main one byte more", 2546342177, 836180640, false, false, 3382522817ull},
      {"projector one byte less", 2546342176, 836180639, false, false, 3382522815ull},
      {"projector missing", 2546342176, -1, false, false, 2546342176ull},
      {"only partial files", -1, -1, true, false, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models);
    fs::create_directories(models);
    if (c.main_size >= 0) gguf_file(models / "Qwen3-VL-4B-Instruct-UD-Q4_K_XL.gguf", c.main_size);
    if (c.proj_size >= 0) gguf_file(models / "mmproj-F16.gguf", c.proj_size);
    if (c.part_beside) {
      sized_file(models / "Qwen3-VL-4B-Instruct-UD-Q4_K_XL.gguf.part", 1000);
      sized_file(models / "mmproj-F16.gguf.part", 1000);
    }
    EngineInfo info = collect_engine_info(env, st);
    EXPECT_EQ(info.model_ready, c.ready);
    EXPECT_EQ(info.model_have, c.have);
    EXPECT_EQ(info.model_bytes, 3382522816ull);
    EXPECT_FALSE(info.engine_ok);
    EXPECT_FALSE(info.running);
    EXPECT_EQ(info.port, 0);
    EXPECT_TRUE(info.supported);
    EXPECT_FALSE(info.cuda_upgrade);
  }
}

// Both files at their exact sizes are ready only when each begins as a model
// the server loads: the GGUF magic and version 2 or 3. A download cut off and
// padded, zeros from a full disk or another file are offered again.
TEST(EngineInfo, ModelFilesMustBeginWithAGgufHeader) {
  TempDir tmp;
  auto env = test_env(tmp.path);
  env.catalogue = default_catalogue();
  EngineState st;
  fs::path models = fs::path(*env.dirs.data_dir) / "models";
  struct Case {
    const char* name;
    std::string main_head, proj_head;
    bool ready;
  } cases[] = {
      {"both version 3", kGgufHead, kGgufHead, true},
      {"version 2", std::string("GGUF\x02\0\0\0", 8), kGgufHead, true},
      {"projector all zeros", kGgufHead, std::string(8, '\0'), false},
      {"main all zeros", std::string(8, '\0'), kGgufHead, false},
      {"version 1 is no longer loaded", kGgufHead, std::string("GGUF\x01\0\0\0", 8), false},
      {"a version not known yet", std::string("GGUF\x04\0\0\0", 8), kGgufHead, false},
      {"big-endian version", std::string("GGUF\0\0\0\x03", 8), kGgufHead, false},
      {"another file", kGgufHead, "<!DOCTYP", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models);
    for (auto [file, head, size] : {std::tuple{"Qwen3-VL-4B-Instruct-UD-Q4_K_XL.gguf", c.main_head, 2546342176ull},
                                    std::tuple{"mmproj-F16.gguf", c.proj_head, 836180640ull}}) {
      sized_file(models / file, size);
      std::fstream(models / file, std::ios::in | std::ios::out | std::ios::binary) << head;
    }
    EngineInfo info = collect_engine_info(env, st);
    EXPECT_EQ(info.model_ready, c.ready);
    EXPECT_EQ(info.model_have, 3382522816ull) << "the lengths still count";
  }
}

TEST(EngineInfo, RecordedPortWithNothingListeningStaysReported) {
  TempDir tmp;
  auto env = test_env(tmp.path);
  EngineState st;
  uint16_t port = closed_port();
  st.set_port(port);
  EngineInfo info = collect_engine_info(env, st);
  EXPECT_FALSE(info.running);
  EXPECT_EQ(info.port, port);
  // And a healthy one on the recorded port is reported running.
  RawServer ok("HTTP/1.1 200 OK\r\n\r\n");
  st.set_port(ok.port());
  EXPECT_TRUE(collect_engine_info(env, st).running);
}

TEST(ServerLocator, SevenPlacesInOrder) {
  TempDir tmp;
  EngineDirs dirs{(tmp.path / "res").string(), (tmp.path / "data").string(), (tmp.path / "exe").string()};
  const fs::path places[] = {
      tmp.path / "res/llama/llama-server",       tmp.path / "res/resources/llama/llama-server",
      tmp.path / "res/llama-server",             tmp.path / "data/engine/llama/llama-server",
      tmp.path / "exe/llama/llama-server",       tmp.path / "exe/resources/llama/llama-server",
      tmp.path / "exe/llama-server",
  };
  EXPECT_FALSE(find_llama_server_dir(dirs));
  // Filled from the last place to the first: each time the new one wins.
  for (int i = 6; i >= 0; --i) {
    spit(places[i], "x");
    auto found = find_llama_server_dir(dirs);
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(*found, places[i].parent_path().string()) << i;
  }
}

TEST(ServerLocator, DirectoriesDoNotCountLinksAreFollowedAndMissingBasesAreSkipped) {
  TempDir tmp;
  EngineDirs dirs{(tmp.path / "res").string(), std::nullopt, (tmp.path / "exe").string()};
  fs::create_directories(tmp.path / "res/llama/llama-server");  // a folder of that name
  spit(tmp.path / "exe/llama-server", "x");
  EXPECT_EQ(find_llama_server_dir(dirs), (tmp.path / "exe").string());
  // A link to a file counts (and the executable bit plays no part); a dangling one does not.
  fs::create_directories(tmp.path / "res");
  fs::create_symlink(tmp.path / "nowhere", tmp.path / "res/llama-server");
  EXPECT_EQ(find_llama_server_dir(dirs), (tmp.path / "exe").string());
  fs::remove(tmp.path / "res/llama-server");
  fs::create_symlink(tmp.path / "exe/llama-server", tmp.path / "res/llama-server");
  EXPECT_EQ(find_llama_server_dir(dirs), (tmp.path / "res").string());
  EXPECT_FALSE(find_llama_server_dir(EngineDirs{}));
}

TEST(HealthProbe, JudgesTheFirstThirtyTwoBytes) {
  struct Case {
    const char* reply;
    bool healthy;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\n{\"status\":\"ok\"}", true},
      {"HTTP/1.0 200 OK\r\n\r\n", true},
      {"HTTP/1.1 503 Service Unavailable\r\n\r\n{\"error\":\" 200\"}", false},
      {"HTTP/1.1 503 Service Unavailable\r\nX: 200\r\n", false},  // " 200" only after byte 32
      {"\xff\xfe HTTP 200", true},                                 // invalid UTF-8 before it is replaced
  };
  for (auto& c : cases) {
    RawServer s(c.reply);
    EXPECT_EQ(probe_health(s.port()), c.healthy) << c.reply;
    auto asked = s.requests();
    ASSERT_EQ(asked.size(), 1u) << c.reply;
    EXPECT_EQ(asked[0].head, "GET /health HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  }
}

TEST(HealthProbe, RefusedAndSilentServersAreNotHealthy) {
  EXPECT_FALSE(probe_health(closed_port()));
  // The silent server never answers nor closes: a probe without a time
  // limit of its own would hang here until the test's limit.
  RawServer silent("");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_health(silent.port()));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400)) << "gave up before its time";
}

TEST(HealthProbe, PortZeroMakesNoConnection) {
  TempDir tmp;
  auto env = test_env(tmp.path);
  EngineState st;
  EngineInfo info = collect_engine_info(env, st);
  EXPECT_FALSE(info.running);
  EXPECT_EQ(info.port, 0);
  EXPECT_EQ(info.device, "");
  EXPECT_EQ(info.error, "");
}

TEST(StopEngine, TwiceWithNothingRecordedIsHarmless) {
  EngineState st;
  st.set_device("x");
  stop_engine(st);
  stop_engine(st);
  EXPECT_EQ(st.get_port(), 0);
  EXPECT_EQ(st.get_device(), "");
  EXPECT_FALSE(st.child);
}
