// Engine package download, signature check and unpacking, with packages made
// by GNU tar and signed by the minisign program.
#include <archive.h>
#include <archive_entry.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <random>

#include "../support/minisign.h"
#include "engine_test_util.h"
#include "src/engine/downloads.h"

using namespace sorvio::engine;
using namespace enginetest;

namespace {

// Runs through the shell, so quoted arguments such as tar's --transform list work, and paths go in
// without quoting. The result is the wait status of std::system: 0 means that the command ran and
// exited with 0.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Throwaway minisign key pairs, made once for the whole test program.
struct Keys {
  // Must stay the first member: members are built in this order, and pair needs the path of a
  // folder that exists already.
  TempDir dir;
  testsupport::MinisignKeys pair{dir.path};
  // A reference into pair, not a copy of the text. A copied Keys would go on pointing into the
  // first one, so the single object in keys() is passed around by reference.
  const std::string& pub_b64 = pair.pub_b64;
  const std::string& other_pub_b64 = pair.other_pub_b64;
  Keys() { EXPECT_TRUE(pair.made); }
  // Signs file into file.minisig (legacy: the whole-message form).
  void sign(const fs::path& file, bool other_key = false, bool legacy = false) {
    // ASSERT_NE leaves only this helper when signing fails. The test is marked as failed but goes
    // on in its caller.
    ASSERT_NE(pair.sign(file, "engine test", other_key, legacy), "");
  }
};

// The pairs are made on the first call, from inside a running test, so that a failure in the
// constructor's EXPECT_TRUE is reported against that test. Later calls get the same keys, so
// packages signed by different tests match the same public key.
Keys& keys() {
  static Keys k;
  return k;
}

// Builds a tar.gz with GNU tar from a staging folder.
fs::path make_package(const fs::path& stage, const fs::path& out, const std::string& extra_tar_args = "",
                      const std::string& members = ".") {
  // The members are names below the staging folder because -C moves tar there first. The shell
  // splits them at spaces, so "llama-server lib" packs two members, in that order. The extra
  // arguments go before -C.
  EXPECT_EQ(sh("tar -czf " + out.string() + " " + extra_tar_args + " -C " + stage.string() + " " + members), 0);
  return out;
}

// An entry of a hand-made package: a file (`data`, or `zeros` zero bytes), a
// symbolic link or a hard link (`data` is the target), or a folder with the
// permissions `folder_mode`. Names may repeat: a later entry replaces an
// earlier one, as tar does.
struct TarEntry {
  std::string path;
  char kind = 'f';  // 'f', 'l' (symlink), 'h' (hard link), 'd' (folder)
  std::string data;
  // Wins over `data` when it is not 0: both the size in the header and the bytes that follow come
  // from it.
  uint64_t zeros = 0;
  mode_t folder_mode = 0755;
};

// Writes the entries exactly in the order given and without checking names or link targets. That
// makes packages possible that tar would not build from a real folder, such as one name used twice
// or a link whose target is replaced later.
void write_tar_gz(const fs::path& out, const std::vector<TarEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, out.c_str()), ARCHIVE_OK);
  // One block of zeros used again for each chunk, so a large entry needs no large string: 3 MiB
  // goes out as 48 writes of 65536 bytes.
  std::string zeros(65536, '\0');
  for (auto& t : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.path.c_str());
    if (t.kind == 'l') {
      archive_entry_set_filetype(e, AE_IFLNK);
      archive_entry_set_symlink(e, t.data.c_str());
      archive_entry_set_perm(e, 0777);
    } else if (t.kind == 'h') {
      archive_entry_set_filetype(e, AE_IFREG);
      // A hard link carries only the name of its target. No size is set and no bytes follow the
      // header.
      archive_entry_set_hardlink(e, t.data.c_str());
      archive_entry_set_perm(e, 0644);
    } else if (t.kind == 'd') {
      archive_entry_set_filetype(e, AE_IFDIR);
      archive_entry_set_perm(e, t.folder_mode);
    } else {
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0755);
      // The tar header comes before the content, so the length has to be known here and must equal
      // what the loop below writes.
      archive_entry_set_size(e, static_cast<la_int64_t>(t.zeros ? t.zeros : t.data.size()));
    }
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << t.path;
    if (t.kind == 'f' && t.zeros) {
      for (uint64_t left = t.zeros; left > 0;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
        archive_write_data(a, zeros.data(), n);
        left -= n;
      }
    } else if (t.kind == 'f') {
      archive_write_data(a, t.data.data(), t.data.size());
    }
    archive_entry_free(e);
  }
  // Closing writes the end of the archive and the gzip trailer. Callers read, cut or sign the file
  // only after this function returns, so they see a complete package.
  archive_write_close(a);
  archive_write_free(a);
}

// Everything one test needs: a folder of its own, an event log, a web server, and a staged engine
// ready to be packed. The order of the members matters: env is built from tmp and events, and the
// paths below are built from env.
struct PackageHost {
  TempDir tmp;
  EventLog events;
  EngineEnv env = test_env(tmp.path, &events);
  HttpServer host;
  fs::path engine_dir = fs::path(*env.dirs.data_dir) / "engine";
  fs::path server_dir = engine_dir / "llama";
  fs::path archive = engine_dir / "engine.tar.gz";
  fs::path part = engine_dir / "engine.tar.gz.part";
  fs::path stage = tmp.path / "stage";
  std::shared_ptr<std::string> package = std::make_shared<std::string>();
  std::shared_ptr<std::string> signature = std::make_shared<std::string>();

  // Stages a small engine but serves nothing yet; a test calls publish, publish_entries or serve
  // for that. The library gets 0640, which differs from both the program's 0755 and the 0644 a new
  // file usually has, so a test can tell kept permissions from default ones.
  PackageHost() {
    env.endpoints.package_pubkey = keys().pub_b64;
    fs::create_directories(stage / "lib");
    spit(stage / "llama-server", "#!/bin/sh\necho server\n");
    fs::permissions(stage / "llama-server", fs::perms(0755));
    spit(stage / "lib/libggml.so", pattern(200000, 3));
    fs::permissions(stage / "lib/libggml.so", fs::perms(0640));
    fs::create_symlink("libggml.so", stage / "lib/libggml.so.1");
  }
  // A bigger file so that the package spans several reads.
  void stage_big_file() { spit(stage / "lib/model-runtime.bin", pattern(3 * 1024 * 1024, 7)); }
  // Packs the stage (or the given members), signs it and serves both files.
  void publish(Serve how = Serve::Full, size_t cut = 0, const std::string& tar_args = "",
               const std::string& members = ".", bool sign_other = false, bool legacy = false) {
    // The order is fixed: pack, sign the finished bytes, read both files into memory, then serve.
    // `how` and `cut` shape only the answer for the package; the signature is served in full.
    fs::path pkg = make_package(stage, tmp.path / "pkg.tar.gz", tar_args, members);
    keys().sign(pkg, sign_other, legacy);
    *package = slurp(pkg);
    *signature = slurp(pkg.string() + ".minisig");
    serve(how, cut);
  }
  // Signs and serves a hand-made package.
  void publish_entries(const std::vector<TarEntry>& entries) {
    // Uses the same file name as publish, so the later of the two calls in a test replaces the
    // package of the earlier one.
    fs::path pkg = tmp.path / "pkg.tar.gz";
    write_tar_gz(pkg, entries);
    keys().sign(pkg);
    *package = slurp(pkg);
    *signature = slurp(pkg.string() + ".minisig");
    serve();
  }
  // Kept apart from publish so that a test can alter `package` or `signature` after signing and
  // before serving.
  void serve(Serve how = Serve::Full, size_t cut = 0, bool with_signature = true) {
    serve_file(host, "/engine.tar.gz", package, how, cut);
    // Without this route the server knows no signature file, which is how a test plays a package
    // published without one.
    if (with_signature) serve_file(host, "/engine.tar.gz.minisig", signature, Serve::Full);
    env.endpoints.package_url = host.url() + "/engine.tar.gz";
  }
  size_t package_requests() {
    size_t n = 0;
    // Adds 1 for each request with exactly this target, so requests for the .minisig file are not
    // counted.
    for (auto& r : host.requests()) n += r.target == "/engine.tar.gz";
    return n;
  }
  // Gives the progress records in the order they were sent, and checks on the way that each event
  // carries the one expected name.
  std::vector<json> payloads() {
    std::vector<json> out;
    for (auto& e : events.snapshot()) {
      EXPECT_EQ(e.name, "engine-progress");
      out.push_back(e.payload);
    }
    return out;
  }
};

mode_t mode_of(const fs::path& p) {
  // lstat looks at the entry itself and does not follow a symbolic link. The mask drops the file
  // type and keeps the permission, setuid, setgid and sticky bits: 0100640 becomes 0640.
  struct stat st;
  lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

// A good package is on offer, so an attempt to fetch it would show up in the request list. A plain
// file at the server's place is enough to count as installed; its content "x" plays no part.
TEST(EngineDownload, InstalledEngineMeansNoRequestAndOneFinalEvent) {
  PackageHost h;
  h.publish();
  spit(h.server_dir / "llama-server", "x");
  EXPECT_FALSE(download_engine(h.env));
  EXPECT_TRUE(h.host.requests().empty());
  auto ev = h.events.snapshot();
  ASSERT_EQ(ev.size(), 1u);
  // Compares the text as sent, which also fixes the order of the keys and the form 100.0, not 100.
  EXPECT_EQ(ev[0].text, R"({"which":"engine","downloaded":1,"total":1,"percent":100.0})");
}

TEST(EngineDownload, DownloadsVerifiesAndUnpacksKeepingPermissions) {
  PackageHost h;
  h.publish();
  // Makes the folder exist without the server program, so the engine does not count as installed
  // and the download goes ahead.
  spit(h.server_dir / "stale-file", "from an older unpacking");
  EXPECT_FALSE(download_engine(h.env));
  EXPECT_TRUE(is_regular_file((h.server_dir / "llama-server").string()));
  EXPECT_EQ(mode_of(h.server_dir / "llama-server"), 0755u);
  EXPECT_EQ(mode_of(h.server_dir / "lib/libggml.so"), 0640u);
  EXPECT_TRUE(slurp(h.server_dir / "lib/libggml.so") == pattern(200000, 3));
  EXPECT_EQ(fs::read_symlink(h.server_dir / "lib/libggml.so.1"), "libggml.so");
  EXPECT_FALSE(fs::exists(h.server_dir / "stale-file")) << "the folder is replaced as a whole";
  EXPECT_FALSE(fs::exists(h.archive));
  EXPECT_FALSE(fs::exists(h.part));
  auto reqs = h.host.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("user-agent"), "Sorvio/0.0.47");
  // The signature is asked for after the package, in a request of its own.
  EXPECT_EQ(reqs[1].target, "/engine.tar.gz.minisig");
  auto ev = h.payloads();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0]["downloaded"], 0);
  // The total is there from the first event, before any bytes are counted, and equals the length
  // of the served package.
  EXPECT_EQ(ev[0]["total"], h.package->size());
  EXPECT_EQ(ev.back()["downloaded"], 1);
  EXPECT_EQ(ev.back()["percent"].get<double>(), 100.0);
  // The last event is left out. Those before it stop at 99.9 even once all bytes have arrived,
  // because checking and unpacking can still fail; 100 is kept for success.
  for (size_t i = 0; i + 1 < ev.size(); ++i) EXPECT_LE(ev[i]["percent"].get<double>(), 99.9);
}

// Each case starts from a correctly signed package and breaks one thing. The result must be the
// same each time: an error, no archive, and the earlier server folder as it was.
TEST(EngineDownload, PackagesThatFailVerificationAreDeletedAndNothingIsUnpacked) {
  struct Case {
    const char* name;
    std::function<void(PackageHost&)> spoil;
  } cases[] = {
      {"tampered package", [](PackageHost& h) { (*h.package)[h.package->size() / 2] ^= 1; }},
      {"signed with another key", [](PackageHost& h) { h.env.endpoints.package_pubkey = keys().other_pub_b64; }},
      {"no signature on the server", [](PackageHost& h) { *h.signature = ""; }},
      {"trusted comment changed",
       [](PackageHost& h) {
         // The +1 steps over the line break, so `at` is the start of the line. 17 is the length of
         // "trusted comment: ", and six characters of the comment after it give way to "forged".
         // The signature over the package stays untouched; minisign's second signature covers this
         // comment.
         auto at = h.signature->find("\ntrusted comment: ") + 1;
         h.signature->replace(at, 17 + 6, "trusted comment: forged");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageHost h;
    // Does the steps of publish by hand because `spoil` has to run between signing and serving.
    fs::path pkg = make_package(h.stage, h.tmp.path / "pkg.tar.gz");
    keys().sign(pkg);
    *h.package = slurp(pkg);
    *h.signature = slurp(pkg.string() + ".minisig");
    c.spoil(h);
    h.serve(Serve::Full, 0, !h.signature->empty());
    spit(h.server_dir / "keep-me", "an earlier folder");
    auto err = download_engine(h.env);
    ASSERT_TRUE(err);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix; the
    // reason after it may vary.
    EXPECT_EQ(err->rfind("引擎包校验失败：", 0), 0u) << *err;
    EXPECT_FALSE(fs::exists(h.archive));
    // The check comes before the old folder is replaced, so a bad package costs the user nothing
    // that was there.
    EXPECT_TRUE(fs::exists(h.server_dir / "keep-me"));
    EXPECT_FALSE(fs::exists(h.server_dir / "llama-server"));
    for (auto& e : h.payloads()) EXPECT_LT(e["percent"].get<double>(), 100.0);
  }
}

TEST(EngineDownload, ResumesAcrossAttemptsWithARange) {
  PackageHost h;
  h.stage_big_file();
  // The first answer breaks off after 100000 bytes. The package has to be longer than that, hence
  // the big file in the stage.
  h.publish(Serve::DropThenRanged, 100000);
  EXPECT_FALSE(download_engine(h.env));
  EXPECT_TRUE(fs::exists(h.server_dir / "llama-server"));
  auto reqs = h.host.requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].header("range"), "");
  EXPECT_EQ(reqs[1].target, "/engine.tar.gz");
  // Ranges count from 0: with 100000 bytes on disk, the first missing byte has the number 100000.
  EXPECT_EQ(reqs[1].header("range"), "bytes=100000-");
}

TEST(EngineDownload, OversizedPartialFileIsDroppedAndNoRangeIsSent) {
  PackageHost h;
  // This server honours ranges, so a missing Range header shows that the client itself gave up the
  // partial file.
  h.publish(Serve::Ranged);
  sized_file(h.part, 314572801ull);  // sparse: one byte over 300 MiB
  EXPECT_FALSE(download_engine(h.env));
  EXPECT_EQ(h.host.requests()[0].header("range"), "");
  EXPECT_TRUE(fs::exists(h.server_dir / "llama-server"));
}

TEST(EngineDownload, NoLengthAnnouncedMeansTotalZeroUntilDone) {
  PackageHost h;
  h.stage_big_file();
  h.publish(Serve::NoLength);
  EXPECT_FALSE(download_engine(h.env));
  auto ev = h.payloads();
  ASSERT_GE(ev.size(), 3u);
  // Stops before the last event, which switches to the fixed form of 1 out of 1.
  for (size_t i = 0; i + 1 < ev.size(); ++i) {
    EXPECT_EQ(ev[i]["total"], 0);
    EXPECT_EQ(ev[i]["percent"].get<double>(), 0.0);
  }
  EXPECT_EQ(ev.back()["total"], 1);
}

TEST(EngineDownload, ThreeFailedAttemptsWithPausesGiveTheLastText) {
  struct Case {
    const char* name;
    // Without a value nothing is published, and the package address stays the one that test_env
    // set.
    std::optional<Serve> how;
    std::string expect_prefix;
  } cases[] = {
      {"connection refused", std::nullopt, "连接下载服务器失败：服务器 127.0.0.1 拒绝连接（"},
      {"404", Serve::NotFound, "下载服务器返回 404"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageHost h;
    h.env.tuning.engine_retry_pause_ms = 150;
    if (c.how) h.publish(*c.how);
    auto t0 = std::chrono::steady_clock::now();
    auto err = download_engine(h.env);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind(c.expect_prefix, 0), 0u) << *err;
    // 3 x 150 ms = 450 ms. Pauses only between the attempts would come to 300 ms, so this bound
    // shows that the last attempt is followed by one too.
    EXPECT_GE(took, std::chrono::milliseconds(450)) << "a pause after each of the three attempts";
    if (c.how) {
      EXPECT_EQ(h.package_requests(), 3u);
    }
  }
}

TEST(EngineDownload, ShortBodiesOnEveryAttemptKeepThePartialFile) {
  PackageHost h;
  h.stage_big_file();
  h.publish(Serve::Drop, 50000);
  auto err = download_engine(h.env);
  EXPECT_EQ(err, "下载不完整，自动重试（支持断点续传）");
  EXPECT_EQ(h.package_requests(), 3u);
  // Each retry asks for the rest; this server answers 200, which restarts the file.
  EXPECT_EQ(h.host.requests()[1].header("range"), "bytes=50000-");
  // 50000 and not 150000: the three answers each begin at byte 0, so their bytes must not be
  // joined together.
  EXPECT_EQ(file_size_or_zero(h.part.string()), 50000u);
  EXPECT_FALSE(fs::exists(h.archive));
}

// Unwanted entries are left out one by one while the rest of the package is installed, so the
// download as a whole still succeeds.
TEST(EngineDownload, UnpackingNeverWritesOutsideTheServerFolder) {
  PackageHost h;
  fs::path outside = h.tmp.path / "outside";
  fs::create_directories(outside);
  // "../escape", an absolute path, a link leading out and a file written through it.
  spit(h.stage / "escape", "e");
  spit(h.stage / "abs", "a");
  spit(h.stage / "through", "t");
  fs::create_symlink(outside, h.stage / "exit-link");
  fs::create_symlink("../../outside/x", h.stage / "relative-exit");
  std::string abs_target = (h.tmp.path / "abs-target").string();
  // -P keeps tar from stripping a leading "/" or "../". The three rules rename entries while
  // packing: escape becomes ../escape, abs becomes an absolute path, and through becomes a file
  // below exit-link. Commas divide the rules so that slashes need no escaping.
  std::string tar_args = "-P --transform 's,^escape$,../escape,;s,^abs$," + abs_target +
                         ",;s,^through$,exit-link/pwned,'";
  // The members are named one by one to fix their order: exit-link must come before the file that
  // is to be written through it.
  h.publish(Serve::Full, 0, tar_args, "llama-server lib escape abs exit-link relative-exit through");
  std::string listing;
  {
    FILE* p = popen(("tar -tzf " + (h.tmp.path / "pkg.tar.gz").string()).c_str(), "r");
    char line[512];
    while (fgets(line, sizeof line, p)) listing += line;
    pclose(p);
  }
  // These three checks make sure that tar really stored the odd names. Otherwise the test could
  // pass with a harmless package.
  ASSERT_NE(listing.find("../escape"), std::string::npos) << listing;
  ASSERT_NE(listing.find(abs_target), std::string::npos) << listing;
  ASSERT_NE(listing.find("exit-link/pwned"), std::string::npos) << listing;

  EXPECT_FALSE(download_engine(h.env));
  EXPECT_TRUE(fs::exists(h.server_dir / "llama-server"));
  EXPECT_FALSE(fs::exists(h.engine_dir / "escape"));
  EXPECT_FALSE(fs::exists(abs_target));
  // The absolute path must not be turned into a path below the server folder either; the entry is
  // dropped altogether.
  EXPECT_FALSE(fs::exists(h.server_dir / fs::path(abs_target).relative_path()));
  EXPECT_FALSE(fs::exists(outside / "pwned"));
  EXPECT_FALSE(fs::is_symlink(h.server_dir / "exit-link"));
  // is_symlink looks at the link itself. exists would follow it, and as this target does not
  // exist, it would say false even if the link had been made.
  EXPECT_FALSE(fs::is_symlink(h.server_dir / "relative-exit"));
}

// Every link left in the server folder, followed as the system follows it,
// ends inside the folder.
void expect_links_stay_inside(const fs::path& server_dir) {
  // Resolved first, since the temporary folder may itself lie behind a link; the targets below are
  // resolved in the same way and can then be compared.
  fs::path root = fs::canonical(server_dir);
  for (auto& e : fs::recursive_directory_iterator(server_dir)) {
    if (!e.is_symlink()) continue;
    std::error_code ec;
    fs::path where = fs::weakly_canonical(e.path(), ec);
    EXPECT_FALSE(ec) << e.path() << ": " << ec.message();
    // A target outside begins with "..": seen from /d/engine/llama, /d/outside is "../../outside".
    // The server folder itself gives "." and is allowed.
    auto rel = where.lexically_relative(root);
    EXPECT_TRUE(!ec && !rel.empty() && *rel.begin() != "..") << e.path() << " leads to " << where;
  }
}

// What counts is where a link leads at the end, not how its text looks. In the second case L is
// x/../.. and x is first ".", so L leads from a/b up to the server folder, which is inside. Once x
// becomes "..", the same L starts from a and ends in the engine folder, one level too high.
TEST(EngineDownload, HostilePackagesAreJudgedByWhereTheirLinksLead) {
  const std::string server = "#!/bin/sh\necho server\n";
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::vector<const char*> absent;  // below the server folder
  } cases[] = {
      {"a chain of links: a/b/x -> ../.. and a/b/L -> x/..",
       {{"llama-server", 'f', server}, {"a/b/x", 'l', "../.."}, {"a/b/L", 'l', "x/.."}, {"a/b/L/pwned", 'f', "p"}},
       {"a/b/L"}},
      {"a link made harmless first, then turned outward by replacing a folder of its path",
       {{"llama-server", 'f', server},
        {"a/b/x", 'l', "."},
        {"a/b/L", 'l', "x/../.."},
        {"a/b/x", 'l', ".."}},
       {"a/b/L"}},
      {"a hard link through a link that a later entry turned outward",
       {{"llama-server", 'f', server},
        {"a/b/x", 'l', "c"},
        {"a/b/L", 'l', "x/../.."},
        {"a/b/x", 'l', "../.."},
        {"h", 'h', "a/b/L/outside-secret"},
        {"h", 'f', "overwritten"}},
       {"a/b/L"}},
      {"a link to itself and a loop", {{"llama-server", 'f', server}, {"self", 'l', "self"}, {"p", 'l', "q"}, {"q", 'l', "p"}},
       {"self", "p", "q"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageHost h;
    // In the hard link case, L ends two levels above the server folder, which is the data folder.
    // There h would become a second name for this file, and the next entry would write
    // "overwritten" into it.
    fs::path secret = *h.env.dirs.data_dir + "/outside-secret";
    spit(secret, "keep");
    h.publish_entries(c.entries);
    EXPECT_EQ(download_engine(h.env), std::nullopt);
    EXPECT_TRUE(fs::exists(h.server_dir / "llama-server"));
    expect_links_stay_inside(h.server_dir);
    // Asks only that no link is left there; a plain folder or file of that name may exist.
    for (auto* rel : c.absent) EXPECT_FALSE(fs::is_symlink(h.server_dir / rel)) << rel;
    EXPECT_EQ(slurp(secret), "keep");
    EXPECT_FALSE(fs::exists(*h.env.dirs.data_dir + "/pwned"));
    EXPECT_FALSE(fs::exists(h.engine_dir / "pwned"));
  }
}

// The links are judged again once everything is in place; a package that breaks off after a link
// was turned outward must not skip that.
TEST(EngineDownload, ALinkTurnedOutwardThenACorruptEntryLeavesNoLinkLeadingOut) {
  PackageHost h;
  std::string noise(512 * 1024, '\0');
  std::mt19937 rng(7);
  // Random bytes from a fixed seed: they hardly shrink under gzip, so the cut falls at the same
  // known place in each run.
  for (auto& c : noise) c = static_cast<char>(rng());
  fs::path pkg = h.tmp.path / "pkg.tar.gz";
  write_tar_gz(pkg, {{"llama-server", 'f', "#!/bin/sh\necho server\n"},
                     {"a/b/x", 'l', "."},
                     {"a/b/L", 'l', "x/../.."},
                     {"a/b/x", 'l', ".."},
                     {"lib/blob.bin", 'f', noise}});
  // Cut inside the last entry's bytes (they do not compress): the links are unpacked, the rest fails.
  fs::resize_file(pkg, fs::file_size(pkg) - noise.size() / 2);
  // Signed after the cut, so the check of the signature passes and the failure comes from the
  // unpacking.
  keys().sign(pkg);
  *h.package = slurp(pkg);
  *h.signature = slurp(pkg.string() + ".minisig");
  h.serve();
  auto err = download_engine(h.env);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("引擎包解压失败：", 0), 0u) << *err;
  // Without this the link check below could pass on an empty folder.
  ASSERT_TRUE(fs::exists(h.server_dir / "llama-server")) << "the entries before the break were unpacked";
  expect_links_stay_inside(h.server_dir);
  EXPECT_FALSE(fs::is_symlink(h.server_dir / "a/b/L"));
}

// As the user who runs the application (no root): the final look at the links cannot open a folder
// the package leaves without permissions, so a link leading out from inside it must never be made.
TEST(EngineDownload, NoLinkLeadingOutIsMadeInAFolderItsOwnerCannotList) {
  TempDir tmp;
  fs::path server_dir = tmp.path / "llama", outside = tmp.path / "outside";
  fs::create_directories(server_dir);
  fs::create_directories(outside);
  fs::path pkg = tmp.path / "pkg.tar.gz";
  write_tar_gz(pkg, {{"llama-server", 'f', "#!/bin/sh\necho server\n"},
                     {"locked", 'd', "", 0, 0},
                     {"locked/up", 'l', "../.."},
                     {"locked/abs", 'l', outside.string()},
                     {"locked/near", 'l', "../llama-server"}});
  // A spare account when run as root (as CI runs), else this user.
  const uid_t user = geteuid() == 0 ? 65534 : geteuid();
  const gid_t group = geteuid() == 0 ? 65534 : getegid();
  // The other account must be able to pass through this folder to reach server_dir.
  fs::permissions(tmp.path, fs::perms(0755));
  ASSERT_EQ(chown(server_dir.c_str(), user, group), 0) << strerror(errno);
  // Opened before the fork, so the child needs no right to open the package by its path. O_CLOEXEC
  // closes it only on exec, not on fork.
  int fd = ::open(pkg.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int answer[2];
  ASSERT_EQ(pipe(answer), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(answer[0]);
    // The user changes last: once root is given up, the groups could no longer be set.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(group) != 0 || setuid(user) != 0)) _exit(2);
    // Root passes over permission bits, so a run as root would prove nothing here. The exit codes
    // 2, 3 and 4 tell the failed steps apart.
    if (geteuid() == 0) _exit(3);
    auto err = unpack_tar_gz(fd, server_dir.string());
    std::string text = err ? "failed: " + *err : "ok";
    if (write(answer[1], text.data(), text.size()) < 0) _exit(4);
    // _exit skips the destructors and exit handlers copied from the parent, which would otherwise
    // run a second time in the child.
    _exit(0);
  }
  ::close(answer[1]);
  ::close(fd);
  std::string said;
  char buf[512];
  // Ends when the last writing end of the pipe is closed, which is why the parent closes its own
  // copy first. Reading before waitpid also means that a long text cannot leave the child stuck on
  // a full pipe.
  for (ssize_t n; (n = read(answer[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(answer[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the unprivileged unpacking did not run: " << status;
  EXPECT_EQ(said, "ok");
  EXPECT_TRUE(fs::exists(server_dir / "llama-server"));
  EXPECT_EQ(mode_of(server_dir / "locked"), 0u) << "the folder's permissions are the package's";
  // Opened up here, where the test (root, or the folder's owner) can look inside.
  fs::permissions(server_dir / "locked", fs::perms::owner_all);
  expect_links_stay_inside(server_dir);
  EXPECT_FALSE(fs::is_symlink(server_dir / "locked/up"));
  EXPECT_FALSE(fs::is_symlink(server_dir / "locked/abs"));
  EXPECT_EQ(fs::read_symlink(server_dir / "locked/near"), "../llama-server") << "a link that stays inside is kept";
}

TEST(EngineDownload, PackagesBeyondTheLimitsAreRefusedAndLeaveNothing) {
  struct Case {
    const char* name;
    std::function<void(PackageHost&)> make;
    std::string error;
  } cases[] = {
      {"unpacks to more bytes than allowed (megabytes of zeros in a small package)",
       [](PackageHost& h) {
         // 4 MiB: the first blob of 3 MiB still fits, and the second takes the sum past the limit.
         // It is the sum that counts, not the size of one file.
         h.env.tuning.unpack.max_bytes = 4ull << 20;
         h.publish_entries({{"llama-server", 'f', "x"}, {"lib/blob.bin", 'f', "", 3ull << 20}, {"lib/more.bin", 'f', "", 3ull << 20}});
         EXPECT_LT(h.package->size(), 64u * 1024) << "the package is small, its content large";
       },
       "引擎包解压失败：解压后超过 4 MB，不像引擎包"},
      {"more entries than allowed",
       [](PackageHost& h) {
         h.env.tuning.unpack.max_entries = 50;
         std::vector<TarEntry> many{{"llama-server", 'f', "x"}};
         for (int i = 0; i < 100; ++i) many.push_back({"f" + std::to_string(i), 'f', "x"});
         h.publish_entries(many);
       },
       "引擎包解压失败：条目超过 50 个，不像引擎包"},
      {"a sparse file of 1.2 GB under the built-in limits",
       [](PackageHost& h) {
         // 1200 MiB of hole, above the limit of 1024 MB. With --sparse tar stores a map of the
         // holes and not the zeros, so the package stays below 1 MiB.
         sized_file(h.stage / "lib/huge.bin", 1200ull << 20);
         h.publish(Serve::Full, 0, "--sparse");
         EXPECT_LT(h.package->size(), 1u << 20);
       },
       "引擎包解压失败：解压后超过 1024 MB，不像引擎包"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    PackageHost h;
    c.make(h);
    EXPECT_EQ(download_engine(h.env), c.error);
    std::error_code ec;
    // With an error code, is_empty gives false for a missing folder, so the folder must exist and
    // be empty.
    EXPECT_TRUE(fs::is_empty(h.server_dir, ec)) << "nothing of a refused package stays";
    EXPECT_TRUE(fs::exists(h.archive)) << "as with any failed unpacking, the archive stays";
  }
}

TEST(EngineDownload, BadArchivesGiveTheirTexts) {
  {
    SCOPED_TRACE("truncated gzip");
    PackageHost h;
    h.stage_big_file();
    fs::path pkg = make_package(h.stage, h.tmp.path / "pkg.tar.gz");
    // Half of the file is cut away before signing, so the signature fits the broken package and
    // only the unpacking can fail.
    fs::resize_file(pkg, fs::file_size(pkg) / 2);
    keys().sign(pkg);
    *h.package = slurp(pkg);
    *h.signature = slurp(pkg.string() + ".minisig");
    h.serve();
    auto err = download_engine(h.env);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("引擎包解压失败：", 0), 0u) << *err;
    EXPECT_TRUE(fs::exists(h.archive)) << "a failed unpacking keeps the archive";
  }
  {
    SCOPED_TRACE("server program only in a sub-folder");
    PackageHost h;
    fs::create_directories(h.stage / "bin");
    // The program counts only at the top of the server folder; it is not searched for further
    // down.
    fs::rename(h.stage / "llama-server", h.stage / "bin/llama-server");
    h.publish();
    EXPECT_EQ(download_engine(h.env), "引擎包内容不对：解压后找不到 llama-server");
    EXPECT_TRUE(fs::exists(h.archive));
    EXPECT_TRUE(fs::exists(h.server_dir / "bin/llama-server"));
  }
}

TEST(EngineDownload, LocalFailures) {
  {
    PackageHost h;
    h.env.dirs.data_dir.reset();
    EXPECT_EQ(download_engine(h.env), "拿不到应用数据目录");
  }
  {
    PackageHost h;
    // A file where the data folder should be, so no folder can be made below it. Nothing is
    // served, since the attempt ends before any request.
    spit(*h.env.dirs.data_dir, "a file in the way");
    auto err = download_engine(h.env);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->rfind("无法创建引擎目录：", 0), 0u) << *err;
  }
  {
    PackageHost h;
    h.publish();
    fs::create_directories(h.engine_dir);
    // On Linux a write to /dev/full fails with "no space left". The partial file is a link to it,
    // so this plays a full disk.
    fs::create_symlink("/dev/full", h.part);
    EXPECT_EQ(download_engine(h.env), "写入失败（磁盘空间可能不足，引擎需要约 100MB）");
    // One request only: a failed write ends the download at once, unlike a network failure, which
    // is tried three times.
    EXPECT_EQ(h.package_requests(), 1u);
  }
  {
    PackageHost h;
    h.publish();
    // A folder in place of the partial file: opening it for writing fails with EISDIR. The x
    // inside also keeps a plain remove from clearing it away.
    fs::create_directories(h.part / "x");
    auto err = download_engine(h.env);
    ASSERT_TRUE(err);
    EXPECT_EQ(*err, "无法写入引擎文件：" + std::string(strerror(EISDIR)));
  }
}

TEST(PackageSignature, MinisignForms) {
  TempDir tmp;
  fs::path f = tmp.path / "blob";
  spit(f, pattern(100000, 5));
  keys().sign(f);
  // Kept in memory because the legacy signing further down writes to the same .minisig file.
  std::string sig = slurp(f.string() + ".minisig");
  EXPECT_EQ(verify_minisign(f.string(), sig, keys().pub_b64), std::nullopt);
  EXPECT_EQ(verify_minisign(f.string(), sig, keys().other_pub_b64), "签名不是用引擎发布密钥做的");
  EXPECT_EQ(verify_minisign(f.string(), "garbage", keys().pub_b64), "签名文件格式不对");
  EXPECT_EQ(verify_minisign(f.string(), sig, "not base64!"), "内置公钥无效");
  // Now in the legacy form, made with the right key and for the same file, so the algorithm is the
  // only reason left to refuse it.
  keys().sign(f, false, true);
  EXPECT_EQ(verify_minisign(f.string(), slurp(f.string() + ".minisig"), keys().pub_b64), "签名算法不受支持");
  // The key compiled into the application parses.
  EXPECT_EQ(verify_minisign(f.string(), sig, compiled_endpoints().package_pubkey), "签名不是用引擎发布密钥做的");
}
