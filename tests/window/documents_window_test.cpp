// Documents whose parts inflate far past what naming reads, read for naming in
// the real window: the web process (pdf.js's worker included) is measured
// around each file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../support/files.h"
#include "../support/proc_meters.h"
#include "../support/process_util.h"
#include "../support/skip.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using testproc::CpuMeter;
using testproc::PeakMeter;
using testproc::wait_file;

const char* const TOO_LARGE = "文档内容过大，无法读取";

// One row drives a document from start to end: file and arg make it, its position numbers the
// signal files and the measurement, and file is also the key of its result, so file names must
// differ.
struct Case {
  const char* file;
  const char* kind;
  const char* arg;
  // Empty: refused with TOO_LARGE; "-": no text and no error; else the text's first characters.
  const char* head;
  // An upper bound, not an exact length: markup.docx may give at most 10 characters, of which its
  // head takes 8. Only rows that expect text use it; a refused row checks the error alone, and a
  // "-" row is compared with a literal 0.
  long length;  // -1: any
};

}  // namespace

// A DOCX whose document.xml inflates to 800 MiB gave 838,860,803 characters
// and took the web process 3.2 GB; a PDF whose content stream inflates to
// 512 MiB took it 1.5 GB. Each now gives at most 64,000 characters, or is
// refused, within a fixed peak.
TEST(DocumentsWindow, DocumentsInflatingFarPastTheCapAreCutOrRefusedWithinAFixedPeak) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "window tests need an X display (run them under xvfb-run)";
  std::string home = testproc::fresh_home("documents");
  fs::path dir = fs::path(home) / "文档";
  fs::create_directories(dir);
  const Case cases[] = {
      {"plan.docx", "docx", "", "项目计划书", -1},
      {"text.docx", "docx-text", "200", "年度报告 第一段", 64000},
      {"lying.docx", "docx-lying", "100", "年度报告 第一段", 64000},
      {"markup.docx", "docx-markup", "100", "年度报告 第一段", 10},
      {"text.pdf", "pdf-text", "128", "", 0},
      {"blank.pdf", "pdf-blank", "128", "", 0},
      {"ten.pdf", "pdf-text", "10", "First words of the report", 64000},
      {"long.pdf", "pdf-pages", "200", "Page0001 line00", 64000},
      // Encrypted with the empty user password (qpdf), decrypted by the page's own WebCrypto.
      {"rc4.pdf", "pdf-enc", "rc4-128 128", "", 0},
      {"aes256.pdf", "pdf-enc", "aes-256 128", "", 0},
      {"aes128-small.pdf", "pdf-enc", "aes-128 0", "First words of the report", -1},
      {"aes256-small.pdf", "pdf-enc", "aes-256 0", "First words of the report", -1},
      {"locked.pdf", "pdf-enc", "locked 128", "-", 0},
      {"objstm.pdf", "pdf-objstm", "128 aes-128", "", 0},
  };
  json list = json::array();
  for (const Case& c : cases) {
    // The arg is left unquoted on purpose: "rc4-128 128" has to reach the script as two arguments.
    // The paths are quoted.
    std::string make = std::string(c.kind) == "docx"
                           ? "python3 '" + std::string(SORVIO_SUPPORT_DIR) + "/make_docx.py' '" + (dir / c.file).string() + "' 项目计划书"
                           : "python3 '" + std::string(SORVIO_SUPPORT_DIR) + "/make_documents.py' " + c.kind + " '" +
                                 (dir / c.file).string() + "' " + c.arg;
    // Only picks the wording of the message below, as these two kinds are the ones put down to
    // qpdf.
    const bool by_qpdf = std::string(c.kind) == "pdf-enc" || std::string(c.kind) == "pdf-objstm";
    if (std::system(make.c_str()) != 0) SORVIO_SKIP_OR_FAIL_IN_CI((by_qpdf ? "qpdf is missing" : "python3 is missing"));
    list.push_back(c.file);
  }
  // The temporary stream is closed at the end of this statement, so the list is complete on disk
  // before the window starts.
  std::ofstream(dir / "list.json") << list.dump();

  auto child = testproc::start({SORVIO_HARNESS_BIN, "--assets", SORVIO_HARNESS_DIST, "--eval",
                                std::string(SORVIO_TEST_SCRIPTS) + "/documents/read.js", "--arg", dir.string(),
                                "--timeout", "600000"},
                               home);
  pid_t app = child.wait_program(60000);
  ASSERT_GT(app, 0) << "the window did not start: " << child.output();
  std::printf("%-12s %10s %12s %9s\n", "file", "bytes", "web process", "time");
  std::vector<long> grown;
  // Each file is a handshake over empty marker files: wait for .at-k, reset the meter, create
  // .go-k, wait for .end-k, read the meter, create .ack-k. The k here is the index in cases, which
  // has the same order as list.json.
  for (size_t k = 0; k < std::size(cases); ++k) {
    ASSERT_TRUE(wait_file(dir / (".at-" + std::to_string(k)), 120000)) << cases[k].file << ": " << child.output();
    // Looked up anew for every file, so the meter does not rely on a process id from an earlier
    // one.
    pid_t web = testproc::web_process_of(app);
    ASSERT_GT(web, 0);
    PeakMeter page{web};
    // The reset must come before .go-k is created; otherwise the peak could miss the start of the
    // read or still hold that of the file before.
    page.reset();
    auto started = std::chrono::steady_clock::now();
    std::ofstream(dir / (".go-" + std::to_string(k)));
    ASSERT_TRUE(wait_file(dir / (".end-" + std::to_string(k)), 300000)) << cases[k].file << ": " << child.output();
    long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // Taken before .ack-k is written, so the figure is settled before the page is told to go on.
    // The push order keeps grown[k] in step with cases[k].
    grown.push_back(page.grown_mib());
    std::printf("%-12s %10ju %8ld MiB %6ld ms\n", cases[k].file, static_cast<uintmax_t>(fs::file_size(dir / cases[k].file)),
                grown.back(), ms);
    std::ofstream(dir / (".ack-" + std::to_string(k)));
  }
  auto status = child.wait_exit(120000);
  std::string out = child.output();
  ASSERT_TRUE(status.has_value()) << "the window did not finish";
  ASSERT_EQ(*status, 0) << out;
  json report = testproc::last_json_report(out);
  ASSERT_TRUE(report.is_object() && !report.contains("error")) << out;
  // Failures the page script noted itself are added without stopping, so the checks per document
  // still run.
  for (auto& f : report["failures"]) ADD_FAILURE() << f["name"].get<std::string>() << ": " << f["detail"].get<std::string>();
  const json& results = report["notes"]["documents"];
  for (size_t k = 0; k < std::size(cases); ++k) {
    const Case& c = cases[k];
    const json& r = results[c.file];
    if (!*c.head) {
      EXPECT_EQ(r.value("error", std::string()), TOO_LARGE) << c.file << ": " << r;
    } else if (std::string(c.head) == "-") {
      ASSERT_FALSE(r.contains("error")) << c.file << ": " << r;
      EXPECT_EQ(r["length"].get<long>(), 0) << c.file << ": " << r;
    } else {
      ASSERT_FALSE(r.contains("error")) << c.file << ": " << r;
      // rfind with position 0 matches only at the start, so this tests for a prefix.
      EXPECT_EQ(r["head"].get<std::string>().rfind(c.head, 0), 0u) << c.file << ": " << r;
      if (c.length >= 0) EXPECT_LE(r["length"].get<long>(), c.length) << c.file << ": " << r;
      EXPECT_FALSE(r["hasLate"].get<bool>()) << c.file << ": its later part was read: " << r;
    }
    // Holds for refused documents as well: turning a file down must not cost the memory of
    // inflating it first.
    EXPECT_LT(grown[k], 400) << c.file << ": the web process grew by " << grown[k] << " MiB";
  }
}
