// The update agent as the central server drives it: a real "qfupdater -f" on a free loopback
// port, and "qfcentral agent" sending it logins, uploads and installations. Each test has its
// own folder with the agent's data, its temporary folder and a key pair made by openssl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "lattix/core/qfException.h"
#include "lattix/net/qfTCPEndpoint.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "lattix/netobjects/qfNetObjectHandler.h"
#include "lattix/platform/qfLocalServiceManager.h"
#include "qfcentral/agent/qfcAgentRequests.h"
#include "tests/qfChildProcess.h"
#include "tests/support/qfTestSupport.h"

namespace {

namespace fs = std::filesystem;
using qftest::readFile;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAgent = QF_UPDATER_PATH;
const std::string kCentral = QF_CENTRAL_PATH;
// Largest package the agent accepts, 75 × 1024 × 1024 bytes. PackageSizeLimit uploads exactly this
// size and one byte more.
constexpr uint32_t kMaxPackage = 78643200;

// Runs a shell command line of the test's own making (tools: openssl, zip, python3).
void shell(const std::string& inCommand) {
  // std::system returns the command's status, which is 0 only on success. ASSERT here ends only
  // this helper, so the calling test goes on after a failed command.
  ASSERT_EQ(std::system(inCommand.c_str()), 0) << inCommand;
}

// Missing parent folders are created first. The temporary stream is flushed and closed at the end
// of the statement, before the function returns.
void writeFile(const fs::path& inPath, const std::string& inText) {
  fs::create_directories(inPath.parent_path());
  std::ofstream(inPath, std::ios::binary) << inText;
}

// Polls every 50 ms until inCheck holds or inLimit has passed, then checks once more, so a
// condition that turns true right at the deadline still counts.
bool eventually(const std::function<bool()>& inCheck,
                std::chrono::milliseconds inLimit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + inLimit;
  while (std::chrono::steady_clock::now() < end) {
    if (inCheck())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return inCheck();
}

struct Result {
  // Stays -1 until the child process has been waited for.
  int exitCode = -1;
  std::string output;
};

// Runs one agent process per test. itsDir holds data (the preferences), tmp (with the agent's own
// folder below it) and work (packages made by the test and the output of their scripts). itsPort
// is picked once and kept, so restarts and every central run reach the same address.
class AgentTest : public ::testing::Test {
protected:
  void SetUp() override {
    itsDir = qftest::makeTempDir("agent");
    fs::create_directories(itsDir / "data");
    fs::create_directories(itsDir / "tmp");
    fs::create_directories(itsDir / "work");
    // Every start writes the preferences from this text, which begins with the hex public key from
    // the build's key folder.
    itsPreferences = "<PackagePublicKey value=\"" + readFile(keys() / "public.hex") + "\" />\n";
    // The agent keeps its packages below the temporary folder it inherits.
    ::setenv("TMPDIR", (itsDir / "tmp").c_str(), 1);
  }

  // The agent is stopped before its folders are removed, so it no longer writes into them.
  void TearDown() override {
    stopAgent();
    fs::remove_all(itsDir);
  }

  // The central server's key pair and another one, made by the build.
  static fs::path keys() { return QF_AGENT_TEST_KEYS; }

  std::string key() const { return (keys() / "key.pem").string(); }
  std::string otherKey() const { return (keys() / "other.pem").string(); }
  fs::path work() const { return itsDir / "work"; }
  // The folder below the test's tmp, where TMPDIR points, named after the effective user id;
  // packages and work are inside it.
  fs::path agentFolder() const {
    return itsDir / "tmp" / ("quillfen-updater-" + std::to_string(::geteuid()));
  }
  fs::path packageFolder() const { return agentFolder() / "packages"; }
  std::string address() const { return "127.0.0.1:" + std::to_string(itsPort); }

  // Each start rewrites preferences.cfg from itsPreferences plus inExtraPreferences and keeps the
  // extra text for later starts. A fingerprint the agent saved in the file is therefore gone after
  // a restart, and the next login claims the agent again. The call returns only after the
  // listening line for this port appears on stderr.
  void startAgent(const std::string& inExtraPreferences = "") {
    writeFile(itsDir / "data" / "preferences.cfg", itsPreferences + inExtraPreferences);
    itsPreferences += inExtraPreferences;
    if (itsPort == 0)
      itsPort = qftest::freePort();
    const std::string port = std::to_string(itsPort);
    itsAgent = std::make_unique<qfChildProcess>(
        kAgent,
        std::vector<std::string>{"-f", "-p", port, "-d", (itsDir / "data").string(), "-ll5"});
    ASSERT_TRUE(itsAgent->waitForError("Listening started on port [" + port + "]."))
        << itsAgent->errors();
  }

  // stderr is collected before the signal and again after wait, so agentLog keeps the output of
  // stopped agents. SIGKILL lets a test end the agent without any shutdown.
  void stopAgent(int inSignal = SIGTERM) {
    if (!itsAgent)
      return;
    itsAgentLog += itsAgent->errors();
    itsAgent->signal(inSignal);
    itsAgent->wait();
    itsAgentLog += itsAgent->errors();
    itsAgent.reset();
  }

  // The logs of earlier agent processes, plus the live one's stderr so far.
  std::string agentLog() { return itsAgentLog + (itsAgent ? itsAgent->errors() : ""); }

  // "qfcentral agent <address> <words...>".
  Result central(const std::vector<std::string>& inWords) {
    // The client gets up to 120 s. Its standard output, one line per command, is what the tests
    // compare.
    std::vector<std::string> arguments{"agent", address()};
    arguments.insert(arguments.end(), inWords.begin(), inWords.end());
    qfChildProcess client(kCentral, arguments);
    Result result;
    result.exitCode = client.wait(std::chrono::seconds(120));
    result.output = client.output();
    return result;
  }
  // The same, logged in with the fingerprint "FP-1" first.
  Result loggedIn(std::vector<std::string> inWords) {
    // The agent is claimed for FP-1 on the same connection before the test's own commands run.
    std::vector<std::string> words{"login", "FP-1", "then"};
    words.insert(words.end(), inWords.begin(), inWords.end());
    return central(words);
  }

  std::string sign(const fs::path& inFile, const std::string& inKey = "") {
    // Returns the signature that "qfcentral agent sign" prints for inFile with key.pem or with
    // inKey, without its line end, so it can be compared and passed on as a word.
    qfChildProcess client(
        kCentral, {"agent", "sign", inFile.string(), "--key", inKey.empty() ? key() : inKey});
    EXPECT_EQ(client.wait(), 0);
    return qftest::withoutLineEnd(client.output());
  }

  // A zip made with the zip tool from a folder of files (paths relative to it).
  fs::path makeZip(const std::string& inName, const std::map<std::string, std::string>& inFiles) {
    // The source folder and the zip are removed first, because zip adds to an existing archive and
    // files from an earlier call would end up in it. Running zip from inside the source with "."
    // keeps the entry names relative, as inFiles gives them.
    const fs::path source = work() / ("src-" + inName);
    fs::remove_all(source);
    for (const auto& [path, text] : inFiles)
      writeFile(source / path, text);
    const fs::path zip = work() / inName;
    fs::remove(zip);
    shell("cd " + source.string() + " && zip -qr " + zip.string() + " .");
    return zip;
  }

  // Files the agent left in its package and work folders.
  std::vector<std::string> leftovers() {
    // directory_iterator throws when a folder is missing, so this only works once the agent has
    // created packages and work.
    std::vector<std::string> names;
    for (const char* folder : {"packages", "work"})
      for (const auto& entry : fs::directory_iterator(agentFolder() / folder))
        names.push_back(entry.path().filename().string());
    return names;
  }

  fs::path itsDir;
  std::string itsPreferences;
  uint16_t itsPort = 0;
  std::unique_ptr<qfChildProcess> itsAgent;
  std::string itsAgentLog;
};

// A successful login writes the fingerprint into preferences.cfg and leaves the file without any
// group or other permissions. A later connection with the same fingerprint is accepted.
TEST_F(AgentTest, FirstFingerprintClaimsTheAgentAndOthersAreRefused) {
  startAgent();
  Result first = central({"login", "FP-1", "--keep-alive", "0", "--receive-timeout", "0"});
  EXPECT_EQ(first.exitCode, 0) << first.output;
  EXPECT_THAT(readFile(itsDir / "data" / "preferences.cfg"),
              HasSubstr("<fingerPrint value=\"FP-1\" />"));
  EXPECT_EQ((fs::status(itsDir / "data" / "preferences.cfg").permissions() &
             (fs::perms::group_all | fs::perms::others_all)),
            fs::perms::none);
  EXPECT_EQ(central({"login", "FP-1", "then", "package-info", "AB"}).output,
            "login: ok\npackage-info: ok status=0\n");

  // Another central server: refused, and every package request on that connection gets 770.
  const fs::path zip = makeZip("p.zip", {{"run.sh", "true\n"}});
  // The refused login does not end the run: each following command is still sent and answered with
  // 770.
  Result other = central({"login", "FP-2",          "then",       "package-info", "AB",
                          "then",  "upload",        zip.string(), "--key",        key(),
                          "then",  "update",        zip.string(), "--key",        key(),
                          "then",  "update-server", "AB",         "then",         "service-version",
                          "x"});
  EXPECT_EQ(other.exitCode, 1);
  EXPECT_THAT(other.output, HasSubstr("login: error 1035: Unable to log onto the server \""));
  EXPECT_THAT(other.output, HasSubstr("because it is being used by another Zelmora Central."));
  for (const char* command :
       {"package-info", "upload", "update", "update-server", "service-version"})
    EXPECT_THAT(other.output, HasSubstr(std::string(command) + ": error 770: ")) << command;
  // Nothing from the upload and update of the refused connection was kept.
  EXPECT_TRUE(leftovers().empty());
  // A refused login after a good one on the same connection ends the first.
  Result switched =
      central({"login", "FP-1", "then", "login", "FP-3", "then", "package-info", "AB"});
  EXPECT_THAT(switched.output, HasSubstr("package-info: error 770: "));
  EXPECT_THAT(agentLog(), HasSubstr("Logged in from [central 127.0.0.1:"));
}

// In pkg.zip every file lies below pkg/, and the script runs from that top folder inside the work
// folder named after the archive, work/pkg/pkg. flat.zip has run.sh at its root and runs from
// work/flat. After the installation package-info answers status 0.
TEST_F(AgentTest, ArchivePackagesRunTheirScriptFromTheTopFolderOrTheirRoot) {
  startAgent();
  const fs::path topOut = work() / "top.txt";
  const fs::path flatOut = work() / "flat.txt";
  const fs::path top = makeZip(
      "pkg.zip", {{"pkg/run.sh", "pwd > '" + topOut.string() + "'\n"}, {"pkg/data/file.txt", "x"}});
  const fs::path flat = makeZip("flat.zip", {{"run.sh", "pwd > '" + flatOut.string() + "'\n"}});
  const std::string topSignature = sign(top);
  Result result = loggedIn({"update", top.string(), "--key", key(), "then", "update", flat.string(),
                            "--key", key(), "then", "package-info", topSignature});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_THAT(result.output, HasSubstr("package-info: ok status=0"));
  // The script ran in its base folder, which is gone afterwards with the archive.
  EXPECT_THAT(readFile(topOut), HasSubstr(agentFolder().string() + "/work/pkg/pkg"));
  EXPECT_THAT(readFile(flatOut), HasSubstr(agentFolder().string() + "/work/flat"));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_THAT(agentLog(), HasSubstr("Decompressing downloaded update: \"pkg.zip\""));
  EXPECT_THAT(agentLog(), HasSubstr("Upload and update request from [central 127.0.0.1:"));
}

// The expected output follows one package: status 0 before the upload and 2 once uploaded, a
// second upload refused with 1545, installation by update-server, status 0 again, and a second
// installation refused with 288. Status 0 thus stands both for an unknown package and for one
// already installed.
TEST_F(AgentTest, UploadThenInstallLaterAndTheStatusesOnTheWay) {
  startAgent();
  const fs::path out = work() / "later.txt";
  const fs::path zip = makeZip("later.zip", {{"run.sh", "echo done > '" + out.string() + "'\n"}});
  const std::string signature = sign(zip);
  Result result = loggedIn(
      {"package-info", signature,      "then",         "upload",  zip.string(),    "--key",
       key(),          "then",         "package-info", signature, "then",          "upload",
       zip.string(),   "--key",        key(),          "then",    "update-server", signature,
       "then",         "package-info", signature,      "then",    "update-server", signature});
  EXPECT_EQ(result.output, "login: ok\n"
                           "package-info: ok status=0\n"
                           "upload: ok signature=" +
                               signature +
                               "\n"
                               "package-info: ok status=2\n"
                               "upload: error 1545: Error uploading the update package. A package "
                               "with this signature already exists.\n"
                               "update-server: ok\n"
                               "package-info: ok status=0\n"
                               "update-server: error 288: Unable to execute installer. Upload of "
                               "\"later.zip\" was not completed or already installed.\n");
  EXPECT_EQ(readFile(out), "done\n");
  // An unknown signature.
  EXPECT_THAT(loggedIn({"update-server", "0011"}).output,
              HasSubstr("update-server: error 772: Error updating. An update for the given "
                        "signature does not exist."));
}

// The duplicate check follows the file: once dup.zip is deleted from the package folder, the same
// upload is accepted and the file is written again.
TEST_F(AgentTest, DuplicateIsRefusedOnlyWhileItsFileIsThere) {
  startAgent();
  const fs::path zip = makeZip("dup.zip", {{"run.sh", "true\n"}});
  EXPECT_EQ(loggedIn({"upload", zip.string(), "--key", key()}).exitCode, 0);
  EXPECT_THAT(loggedIn({"upload", zip.string(), "--key", key()}).output,
              HasSubstr("upload: error 1545: "));
  fs::remove(packageFolder() / "dup.zip");
  EXPECT_EQ(loggedIn({"upload", zip.string(), "--key", key()}).exitCode, 0);
  EXPECT_TRUE(fs::exists(packageFolder() / "dup.zip"));
}

// The tampered copy has one byte appended and is sent with the original's signature and name.
// Every case must fail with exit code 1 and leave the agent's folders empty, and afterwards the
// untouched package is still unknown (status 0).
TEST_F(AgentTest, BadPackagesAreRefusedAndLeaveNothingBehind) {
  startAgent();
  const fs::path zip = makeZip("bad.zip", {{"run.sh", "true\n"}});
  const std::string signature = sign(zip);
  const fs::path tampered = work() / "tampered.zip";
  fs::copy_file(zip, tampered);
  std::ofstream(tampered, std::ios::app) << "x";
  struct Case {
    const char* what;
    std::vector<std::string> words;
    const char* reply;
  };
  // --truncate 10 and --size 10 make the data sent disagree with the size announced, and both are
  // answered with 772. Type 0 ends in an open error on an empty file name.
  const Case cases[] = {
      {"tampered file",
       {"upload", tampered.string(), "--signature", signature, "--name", "bad.zip"},
       "upload: error 1541: Error updating file \""},
      {"another key",
       {"upload", zip.string(), "--signature", sign(zip, otherKey())},
       "upload: error 1541: "},
      {"short signature", {"upload", zip.string(), "--signature", "ABCD"}, "upload: error 1541: "},
      {"not hexadecimal",
       {"upload", zip.string(), "--signature", std::string(512, 'Z')},
       "upload: error 1541: "},
      {"truncated data",
       {"upload", zip.string(), "--key", key(), "--truncate", "10"},
       "upload: error 772: Got unexpected data while handling the request. The server and the "
       "client might be incompatible."},
      {"more than announced",
       {"upload", zip.string(), "--key", key(), "--size", "10"},
       "upload: error 772: Got unexpected data"},
      {"type 0",
       {"upload", zip.string(), "--key", key(), "--type", "0"},
       "upload: error 1538: Error opening file \"\" error: 0x2."},
  };
  for (const Case& c : cases) {
    Result result = loggedIn(c.words);
    EXPECT_EQ(result.exitCode, 1) << c.what << "\n" << result.output;
    EXPECT_THAT(result.output, HasSubstr(c.reply)) << c.what;
    EXPECT_TRUE(leftovers().empty()) << c.what;
  }
  EXPECT_THAT(agentLog(), HasSubstr("Verification failed."));
  EXPECT_EQ(loggedIn({"package-info", signature}).output, "login: ok\npackage-info: ok status=0\n");
}

// resize_file on an empty file makes both files without writing their bytes. The oversized one is
// refused with 772 before anything is stored, while the one of exactly kMaxPackage bytes is stored
// at its full size.
TEST_F(AgentTest, PackageSizeLimit) {
  startAgent();
  // Sparse files: the limit exactly, and one byte more.
  const fs::path largest = work() / "largest.bin";
  const fs::path over = work() / "over.bin";
  { std::ofstream touch(largest); }
  fs::resize_file(largest, kMaxPackage);
  { std::ofstream touch(over); }
  fs::resize_file(over, kMaxPackage + 1);
  Result refused = loggedIn({"upload", over.string(), "--key", key()});
  EXPECT_THAT(refused.output,
              HasSubstr("upload: error 772: Error updating file \"\". File is too large."));
  EXPECT_TRUE(leftovers().empty());
  Result accepted = loggedIn({"upload", largest.string(), "--key", key()});
  EXPECT_EQ(accepted.exitCode, 0) << accepted.output;
  EXPECT_EQ(fs::file_size(packageFolder() / "largest.bin"), kMaxPackage);
}

// Both packages are plain programs, not archives. fails.sh exits with 1, and the agent logs the
// exit code but still answers ok. echo.sh writes each argument followed by '|', so the word
// boundaries show in args.txt.
TEST_F(AgentTest, ProgramPackageThatFailsIsLoggedAndStillAnswers) {
  startAgent();
  const fs::path program = work() / "fails.sh";
  writeFile(program, "#!/bin/sh\nexit 1\n");
  const fs::path out = work() / "args.txt";
  const fs::path echo = work() / "echo.sh";
  writeFile(echo, "#!/bin/sh\nprintf '%s|' \"$@\" > '" + out.string() + "'\n");
  Result result = loggedIn({"update", program.string(), "--key", key(), "then", "update",
                            echo.string(), "--key", key(), "--args", "one \"two three\" $HOME"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_THAT(agentLog(), HasSubstr("fails.sh\" \"\" failed with exit code 1."));
  // Arguments are split into words, never interpreted by a shell.
  EXPECT_EQ(readFile(out), "one|two three|$HOME|");
}

// first.zip was uploaded before a regular stop and second.zip before a SIGKILL. After the third
// start both are still known as uploaded (status 2), and second.zip can be installed.
TEST_F(AgentTest, StatusesSurviveARestartAndAKill) {
  startAgent();
  const fs::path first = makeZip("first.zip", {{"run.sh", "true\n"}});
  const fs::path second = makeZip("second.zip", {{"run.sh", "true # second\n"}});
  ASSERT_EQ(loggedIn({"upload", first.string(), "--key", key()}).exitCode, 0);
  stopAgent(SIGTERM);
  startAgent();
  ASSERT_EQ(loggedIn({"upload", second.string(), "--key", key()}).exitCode, 0);
  stopAgent(SIGKILL);
  startAgent();
  Result result = loggedIn({"package-info", sign(first), "then", "package-info", sign(second),
                            "then", "update-server", sign(second)});
  EXPECT_EQ(result.output, "login: ok\npackage-info: ok status=2\npackage-info: ok status=2\n"
                           "update-server: ok\n");
}

// The services are created in a local service manager below itsDir, each a script that prints
// c.output only when called with -v.
TEST_F(AgentTest, ServiceVersionRunsTheServiceProgramWithDashV) {
  const fs::path root = itsDir / "services";
  qfLocalServiceManager manager(root.string());
  struct Case {
    const char* service;
    std::string output; // what the program prints for -v
    const char* reply;
  };
  // Each case pairs what the script prints with the reply the agent must send. A service that does
  // not exist gets the same reply as one that prints nothing.
  const Case cases[] = {
      {"Numbered", "10.5.0:115160", "version=10.5.0 build=115160"},
      {"Lettered", "7.x:12", "version=9.2 build=0"},
      {"Internal", "InternalVersion:5", "version= build=0"},
      {"Silent", "", "version= build=0"},
  };
  for (const Case& c : cases) {
    const fs::path program = work() / (std::string(c.service) + ".sh");
    writeFile(program, "#!/bin/sh\n[ \"$1\" = -v ] && echo '" + c.output + "'\n");
    fs::permissions(program, fs::perms::owner_all);
    qfServiceConfig config;
    config.name = c.service;
    config.programPath = program.string();
    ASSERT_TRUE(manager.create(config)) << manager.lastErrorText();
  }
  ::setenv("QF_SERVICE_MANAGER", "local", 1);
  ::setenv("QF_SERVICE_ROOT", root.c_str(), 1);
  // QF_SERVICE_MANAGER and QF_SERVICE_ROOT are set only around the start: the agent inherits them
  // when it is spawned, and later child processes do not.
  startAgent();
  ::unsetenv("QF_SERVICE_MANAGER");
  ::unsetenv("QF_SERVICE_ROOT");
  for (const Case& c : cases)
    EXPECT_EQ(loggedIn({"service-version", c.service}).output,
              std::string("login: ok\nservice-version: ok ") + c.reply + "\n")
        << c.service;
  EXPECT_EQ(loggedIn({"service-version", "Missing"}).output,
            "login: ok\nservice-version: ok version= build=0\n");
  EXPECT_THAT(agentLog(), HasSubstr("GetServiceVersion: Request from [central 127.0.0.1:"));
}

// With InstallTimeLimit set, a script that does not end in time is stopped. slip.zip holds an
// entry that climbs out with "../..", and in link.zip the high 16 bits of run.sh's external_attr
// carry a Unix mode that marks it as a symbolic link, with /etc/passwd as its target.
TEST_F(AgentTest, ArchivesThatCannotBeInstalledAreRefused) {
  startAgent("<InstallTimeLimit value=\"1500\" />\n");
  const fs::path outside = itsDir / "escaped.txt";
  // Made with Python's zipfile: names and kinds the zip tool would not write.
  const fs::path slip = work() / "slip.zip";
  const fs::path link = work() / "link.zip";
  shell("/usr/bin/python3 -c \"import zipfile,sys\n"
        "z=zipfile.ZipFile(sys.argv[1],'w')\n"
        "z.writestr('run.sh','true')\n"
        "z.writestr('../../escaped.txt','x')\n"
        "z.close()\n"
        "z=zipfile.ZipFile(sys.argv[2],'w')\n"
        "i=zipfile.ZipInfo('run.sh')\n"
        "i.create_system=3\n"
        "i.external_attr=0o120777<<16\n"
        "z.writestr(i,'/etc/passwd')\n"
        "z.close()\" " +
        slip.string() + " " + link.string());
  const fs::path garbage = work() / "garbage.zip";
  writeFile(garbage, "PK\x03\x04 this is not really an archive");
  const fs::path empty = makeZip("empty.zip", {{"readme.txt", "no script here"}});
  // run.sh writes its own pid ($$), prints "started" and then execs sleep, which keeps that pid,
  // so the pid file names the process that must be gone at the end.
  const fs::path pidFile = work() / "hung.pid";
  const fs::path hangs =
      makeZip("hangs.zip",
              {{"run.sh", "echo $$ > '" + pidFile.string() + "'; echo started; exec sleep 60\n"}});
  struct Case {
    fs::path package;
    const char* reply;
  };
  const Case cases[] = {
      {slip, "update: error 1541: Update package \""},
      {link, "update: error 1541: Update package \""},
      {garbage, "update: error 1547: "},
      {empty, "does not contain a \"run.sh\" file.  Unable to upgrade."},
      {hangs, "update: error 1541: Unable to execute \"run.sh\" file.  Reason: started"},
  };
  // Every case fails the installation with exit code 1, and the package stays unknown (status 0)
  // with nothing left in the agent's folders.
  for (const Case& c : cases) {
    const std::string signature = sign(c.package);
    Result result =
        loggedIn({"update", c.package.string(), "--key", key(), "then", "package-info", signature});
    EXPECT_EQ(result.exitCode, 1) << c.package;
    EXPECT_THAT(result.output, HasSubstr(c.reply)) << c.package;
    EXPECT_THAT(result.output, HasSubstr("package-info: ok status=0")) << c.package;
    EXPECT_TRUE(leftovers().empty()) << c.package;
  }
  // Neither the test folder nor tmp received the file the slip entry named.
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_FALSE(fs::exists(itsDir / "tmp" / "escaped.txt"));
  // The script that hung was stopped, not left behind.
  const std::string pid = readFile(pidFile);
  ASSERT_FALSE(pid.empty());
  // kill with signal 0 only checks whether the process exists; a nonzero result means it is gone.
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "process " << pid << " still runs";
}

// --local names a file already on the agent's host instead of sending its data. A signature made
// with the other key is refused, with the path in the text, and the file is kept. A good one
// installs from the path; the file stays there and the agent's folders stay empty.
TEST_F(AgentTest, PackageAlreadyOnTheHostIsCheckedInPlaceAndNeverDeleted) {
  startAgent();
  const fs::path out = work() / "local.txt";
  const fs::path zip = makeZip("local.zip", {{"run.sh", "echo local > '" + out.string() + "'\n"}});
  const std::string signature = sign(zip);
  Result bad = loggedIn({"upload", zip.string(), "--local", "--signature", sign(zip, otherKey())});
  EXPECT_THAT(bad.output, HasSubstr("upload: error 1541: Error updating file \"" + zip.string() +
                                    "\". Verification failed."));
  EXPECT_TRUE(fs::exists(zip));
  Result good = loggedIn({"update", zip.string(), "--local", "--key", key()});
  EXPECT_EQ(good.exitCode, 0) << good.output;
  EXPECT_EQ(readFile(out), "local\n");
  EXPECT_TRUE(fs::exists(zip));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_THAT(agentLog(), HasSubstr("uaUpdateThread: Updating <" + zip.string() + ":"));
}

// A file already named taken.zip in the package folder is neither overwritten nor a reason to
// refuse. The upload is stored under "qft", six more characters and the original name, and both
// files remain.
TEST_F(AgentTest, TakenNameGetsAUniqueNameEndingInIt) {
  startAgent();
  writeFile(packageFolder() / "taken.zip", "someone else's");
  const fs::path zip = makeZip("taken.zip", {{"run.sh", "true\n"}});
  ASSERT_EQ(loggedIn({"upload", zip.string(), "--key", key()}).exitCode, 0);
  EXPECT_EQ(readFile(packageFolder() / "taken.zip"), "someone else's");
  std::vector<std::string> names = leftovers();
  ASSERT_EQ(names.size(), 2u);
  const std::string unique = names[0] == "taken.zip" ? names[1] : names[0];
  EXPECT_THAT(unique, ::testing::MatchesRegex("qft......taken\\.zip"));
}

// A client of its own, apart from "qfcentral agent": it asks for no encryption in its
// handshake and writes each request's payload as the test wants it, also payloads the central
// server's client would never send (trailing bytes, a device as a package on the host).
class RawClient {
public:
  // Connects and runs the handshake; connected() tells whether that worked.
  explicit RawClient(uint16_t inPort) {
    // Every failure below returns with itsHandler unset, which connected() then reports as false.
    auto endpoint = std::make_unique<qfTCPEndpoint>(nullptr, 10000);
    if (endpoint->connect(qfIPv6("127.0.0.1"), inPort) != 0)
      return;
    // A fixed ten-byte hello, to which the agent answers with ten bytes.
    const uint8_t hello[10] = {'Q', 'F', 'S', 'L', 1, 0, 0, 0, 0, 0};
    if (endpoint->rawWrite(hello, sizeof(hello)) != 0)
      return;
    uint8_t answer[10];
    size_t got = 0;
    // rawRead may deliver fewer bytes than asked and gives the number read back in count, so the
    // loop reads until all ten have arrived. A read of zero bytes means the peer closed.
    while (got < sizeof(answer)) {
      size_t count = sizeof(answer) - got;
      if (endpoint->rawRead(answer + got, count) != 0 || count == 0)
        return;
      got += count;
    }
    EXPECT_EQ(answer[6], 0); // encryption not granted
    // The handler takes ownership of the endpoint and is started before any request is sent.
    itsHandler = std::make_unique<qfNetObjectHandler>(std::move(endpoint), false);
    itsHandler->start();
  }
  bool connected() const { return itsHandler != nullptr && itsHandler->isConnected(); }

  // Sends one request whose payload inWrite writes; 0, or the error value of the reply (-1
  // when the connection is gone). outText receives the error text.
  int32_t request(uint16_t inType, const std::function<void(qfNetWriter&)>& inWrite,
                  std::string* outText = nullptr) {
    if (!itsHandler)
      return -1;
    // The payload is written into the request before performRequest, which throws qfException for
    // an error reply; its error value is returned and e.what() becomes the text.
    auto request = std::make_shared<qfcAgentRequest>(inType);
    inWrite(request->writer());
    try {
      itsHandler->performRequest(request);
      return 0;
    } catch (const qfException& e) {
      if (outText != nullptr)
        *outText = e.what();
      return e.errorValue();
    }
  }
  // Sends Connect with a ConnectInfo on the stack; 0 when it is answered, else the error value.
  int32_t connect() {
    if (!itsHandler)
      return -1;
    ConnectInfo info;
    auto connect = std::make_shared<qfNetReqConnect>();
    connect->setConnectInfo(&info);
    try {
      itsHandler->performRequest(connect);
      return 0;
    } catch (const qfException& e) {
      return e.errorValue();
    }
  }
  // Login with inFingerprint; inTrailing bytes follow the five fields.
  int32_t login(const std::string& inFingerprint, const std::string& inTrailing = "") {
    // Every login carries the same five fields, "central", an empty string, the fingerprint and
    // two zeros, followed by each byte of inTrailing, so a test can send more than the agent
    // expects.
    return request(qfNOT_Login, [&](qfNetWriter& w) {
      w.putString("central");
      w.putString("");
      w.putString(inFingerprint);
      w.putUInt32(0);
      w.putUInt32(0);
      for (char c : inTrailing)
        w.putUInt8(static_cast<uint8_t>(c));
    });
  }
  // UploadToServer of a package already on the agent's host (no file data).
  int32_t uploadLocal(const std::string& inPath, const std::string& inSignature,
                      std::string* outText = nullptr, uint8_t inType = 3) {
    // Type, path, an empty string, the signature and a zero; no file data follows.
    return request(
        uaNOT_UploadToServer,
        [&](qfNetWriter& w) {
          w.putUInt8(inType);
          w.putString(inPath);
          w.putString("");
          w.putString(inSignature);
          w.putUInt32(0);
        },
        outText);
  }

private:
  std::unique_ptr<qfNetObjectHandler> itsHandler;
};

// One fresh connection: handshake, Connect, then login. The connection ends when client goes out
// of scope.
int32_t plaintextLogin(uint16_t inPort, const std::string& inFingerprint) {
  RawClient client(inPort);
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(client.connect(), 0);
  return client.login(inFingerprint);
}

// Without AllowPlaintextLogin the login over the unencrypted connection is refused with 770. The
// restart keeps the port and adds the setting, and the same login then claims the agent.
TEST_F(AgentTest, LoginOverAPlaintextConnectionOnlyWhenAllowed) {
  startAgent();
  EXPECT_EQ(plaintextLogin(itsPort, "FP-1"), 770);
  // Nothing was claimed by the refused login.
  EXPECT_THAT(readFile(itsDir / "data" / "preferences.cfg"), Not(HasSubstr("fingerPrint")));
  stopAgent();
  startAgent("<AllowPlaintextLogin value=\"true\" />\n");
  EXPECT_EQ(plaintextLogin(itsPort, "FP-1"), 0);
  EXPECT_THAT(readFile(itsDir / "data" / "preferences.cfg"),
              HasSubstr("<fingerPrint value=\"FP-1\" />"));
}

// A fingerprint of 100 KiB must fail without any fingerprint being written.
TEST_F(AgentTest, LoginLargerThanTheLimitBeforeLoginIsRefusedAndClaimsNothing) {
  startAgent();
  Result huge = central({"login", std::string(100 * 1024, 'F')});
  EXPECT_NE(huge.exitCode, 0) << huge.output;
  EXPECT_THAT(readFile(itsDir / "data" / "preferences.cfg"), Not(HasSubstr("fingerPrint")));
  // The agent is still there for a proper login.
  EXPECT_EQ(central({"login", "FP-1"}).exitCode, 0);
}

// The agent runs from a copy in its own folder, with preferences.cfg beside it and no -d. It is
// started outside the fixture's itsAgent, so it is stopped here and TearDown has nothing to stop;
// SIGTERM must end it with exit code 0.
TEST_F(AgentTest, PreferencesBesideTheProgramMakeItsFolderTheDataDirectory) {
  const fs::path installed = itsDir / "installed";
  fs::create_directories(installed);
  fs::copy_file(kAgent, installed / "qfupdater");
  writeFile(installed / "preferences.cfg", itsPreferences);
  itsPort = qftest::freePort();
  const std::string port = std::to_string(itsPort);
  qfChildProcess agent((installed / "qfupdater").string(), {"-f", "-p", port, "-ll5"});
  ASSERT_TRUE(agent.waitForError("Listening started on port [" + port + "].")) << agent.errors();
  EXPECT_THAT(agent.errors(), HasSubstr("Data path: \"" + installed.string() + "\""));
  EXPECT_THAT(agent.errors(), ::testing::MatchesRegex("(.|\n)*Starting Quillfen Updater, version "
                                                      "[^\n]*\\]\\[3\\.1\\](.|\n)*"));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(), 0);
}

} // namespace

// Attacks on the agent from a local user or a peer, each with what must hold afterwards.
class AgentAttackTest : public AgentTest {};

// The upload with --local checks host.sh; the file is then replaced before installation, and the
// script that runs must be the one that was checked.
TEST_F(AgentAttackTest, AHostPackageSwappedAfterItsCheckNeverRuns) {
  startAgent();
  const fs::path good = work() / "good.txt";
  const fs::path evil = work() / "evil.txt";
  const fs::path host = work() / "host.sh";
  writeFile(host, "#!/bin/sh\necho good > '" + good.string() + "'\n");
  const std::string signature = sign(host);
  Result uploaded = loggedIn({"upload", host.string(), "--local", "--key", key()});
  ASSERT_EQ(uploaded.exitCode, 0) << uploaded.output;
  // The local user swaps the checked file, in place and by rename.
  writeFile(work() / "swap.sh", "#!/bin/sh\necho evil > '" + evil.string() + "'\n");
  fs::rename(work() / "swap.sh", host);
  Result installed = loggedIn({"update-server", signature});
  EXPECT_EQ(installed.exitCode, 0) << installed.output;
  EXPECT_EQ(readFile(good), "good\n");
  EXPECT_FALSE(fs::exists(evil));
  // The host's file is the user's: never deleted or changed by the agent.
  EXPECT_THAT(readFile(host), HasSubstr("evil"));
  // What the agent keeps is its own copy of the checked bytes.
  EXPECT_EQ(leftovers(), std::vector<std::string>{"host.sh"});
  EXPECT_THAT(readFile(packageFolder() / "host.sh"), HasSubstr("echo good"));
}

// Plaintext login is allowed so that RawClient, which asks for no encryption, can log in. Each
// host path is refused with the listed value and text and leaves nothing behind: a device, a FIFO,
// a folder, a symbolic link, a relative path and a file one byte over kMaxPackage.
TEST_F(AgentAttackTest, HostFilesThatAreNoPackagesAreRefusedAtOnce) {
  startAgent("<AllowPlaintextLogin value=\"true\" />\n");
  const fs::path fifo = work() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path target = work() / "target.sh";
  writeFile(target, "#!/bin/sh\ntrue\n");
  const fs::path link = work() / "link.sh";
  fs::create_symlink(target, link);
  const fs::path over = work() / "over.bin";
  { std::ofstream touch(over); }
  fs::resize_file(over, kMaxPackage + 1);
  const std::string signature(512, 'A');
  struct Case {
    std::string path;
    int32_t value;
    std::string text;
  };
  const Case cases[] = {
      {"/dev/zero", 1538, "Error opening file \"/dev/zero\" error: 0x16."},
      {fifo.string(), 1538, "Error opening file \"" + fifo.string() + "\" error: 0x16."},
      {work().string(), 1538, "Error opening file \"" + work().string() + "\" error: 0x16."},
      {link.string(), 1538, "Error opening file \"" + link.string() + "\" error: 0x28."},
      {"relative.sh", 1538, "Error opening file \"relative.sh\" error: 0x2."},
      {over.string(), 772, "Error updating file \"" + over.string() + "\". File is too large."},
  };
  RawClient client(itsPort);
  ASSERT_TRUE(client.connected());
  ASSERT_EQ(client.login("FP-1"), 0);
  for (const Case& c : cases) {
    std::string text;
    EXPECT_EQ(client.uploadLocal(c.path, signature, &text), c.value) << c.path;
    EXPECT_EQ(text, c.text) << c.path;
    EXPECT_TRUE(leftovers().empty()) << c.path;
  }
  EXPECT_TRUE(fs::exists(target));
  EXPECT_THAT(agentLog(), HasSubstr("Error opening file \"/dev/zero\" error: 0x16."));
  // Nothing keeps the agent busy: it stops on SIGTERM.
  itsAgent->signal(SIGTERM);
  // Opening a FIFO for reading blocks until a writer opens it, so an exit with code 0 within 10 s
  // shows that no request is left waiting on one. The agent is stopped by hand rather than with
  // stopAgent, to bound the wait and check the exit code.
  EXPECT_EQ(itsAgent->wait(std::chrono::seconds(10)), 0);
  itsAgentLog += itsAgent->errors();
  itsAgent.reset();
}

// One extra byte after the five login fields makes the agent refuse the login with 772 and save no
// fingerprint.
TEST_F(AgentAttackTest, ALoginWithTrailingBytesClaimsNothing) {
  startAgent("<AllowPlaintextLogin value=\"true\" />\n");
  RawClient client(itsPort);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.login("FP-EVIL", "X"), 772);
  EXPECT_THAT(readFile(itsDir / "data" / "preferences.cfg"), Not(HasSubstr("fingerPrint")));
  // The connection is not logged in, and the real central server can still claim the agent.
  std::string text;
  // The same connection is not logged in, so a package request on it gets 770.
  EXPECT_EQ(client.uploadLocal("/dev/null", "AB", &text), 770);
  EXPECT_EQ(central({"login", "FP-1"}).exitCode, 0);
  EXPECT_THAT(readFile(itsDir / "data" / "preferences.cfg"),
              HasSubstr("<fingerPrint value=\"FP-1\" />"));
  EXPECT_THAT(agentLog(), HasSubstr("Login from [anonymous 127.0.0.1:"));
}

// Both connections MaxCurrentConnections allows are taken by raw clients. chatty keeps sending
// Connect every 200 ms, which does not count as a login. The loop ends when a Connect fails, and
// that must not happen before 1.5 s, a margin under the 2000 ms limit.
TEST_F(AgentAttackTest, AConnectionThatDoesNotLogInIsClosedAtTheDeadline) {
  startAgent("<AllowPlaintextLogin value=\"true\" />\n<LoginTimeLimit value=\"2000\" />\n"
             "<MaxCurrentConnections value=\"2\" />\n");
  // One stays silent after its handshake, one keeps asking Connect.
  RawClient silent(itsPort);
  RawClient chatty(itsPort);
  ASSERT_TRUE(silent.connected());
  ASSERT_TRUE(chatty.connected());
  const auto begin = std::chrono::steady_clock::now();
  int32_t answer = 0;
  while (answer == 0 && std::chrono::steady_clock::now() - begin < std::chrono::seconds(20)) {
    answer = chatty.connect();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_NE(answer, 0) << "the connection was still served after 20 s";
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(1500));
  EXPECT_TRUE(eventually([&] { return !silent.connected(); }));
  EXPECT_THAT(agentLog(), HasSubstr("no login within 2000 ms."));
  // The slots are free again, and a connection that logs in in time is served.
  EXPECT_EQ(loggedIn({"package-info", "AB"}).output, "login: ok\npackage-info: ok status=0\n");
}

// Each name would collide with a file the agent keeps in its package folder, or is made of dots
// before ".zip", and each is refused with 1538 before the earlier package is touched.
TEST_F(AgentAttackTest, NamesOfTheAgentsOwnFilesAreRefusedAndEarlierPackagesStillInstall) {
  startAgent();
  const fs::path out = work() / "earlier.txt";
  const fs::path earlier =
      makeZip("earlier.zip", {{"run.sh", "echo ok > '" + out.string() + "'\n"}});
  const std::string signature = sign(earlier);
  ASSERT_EQ(loggedIn({"upload", earlier.string(), "--key", key()}).exitCode, 0);
  const fs::path attack = makeZip("attack.zip", {{"run.sh", "true\n"}});
  for (const char* name : {".zip", "..zip", "...zip", "qfUpdateInfo.xml", "qfUpdateInfo.xml.new",
                           "qfUpdateJournal", ".upload-AAAAAA"}) {
    Result result = loggedIn({"update", attack.string(), "--key", key(), "--name", name});
    EXPECT_EQ(result.output, "login: ok\nupdate: error 1538: Error opening file \"" +
                                 std::string(name) + "\" error: 0x16.\n")
        << name;
    EXPECT_THAT(agentLog(), HasSubstr("Update from [central 127.0.0.1:"));
  }
  EXPECT_EQ(loggedIn({"package-info", signature, "then", "update-server", signature}).output,
            "login: ok\npackage-info: ok status=2\nupdate-server: ok\n");
  EXPECT_EQ(readFile(out), "ok\n");
  // The store survived: a restart still knows the package (now installed).
  stopAgent();
  startAgent();
  // After the restart the package is still known but already installed, so update-server refuses
  // it with 288.
  EXPECT_EQ(loggedIn({"update-server", signature}).output,
            "login: ok\nupdate-server: error 288: Unable to execute installer. Upload of "
            "\"earlier.zip\" was not completed or already installed.\n");
}

// InstallerCommand brings its own option --root=/x. A type 2 package leads to one installer call
// with --remove for the words of --args and one with --install for the stored package, each time
// after "--", so the peer's words, such as --force-all, arrive as operands. The script appends one
// line per call, so both calls are checked in one file.
TEST_F(AgentAttackTest, InstallerArgumentsFromThePeerAreNamesNeverOptions) {
  const fs::path installer = work() / "installer.sh";
  const fs::path out = work() / "installer.txt";
  writeFile(installer, "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + out.string() + "'\necho >> '" +
                           out.string() + "'\n");
  fs::permissions(installer, fs::perms::owner_all);
  startAgent("<InstallerCommand value=\"" + installer.string() + " --root=/x\" />\n");
  const fs::path deb = work() / "new.deb";
  writeFile(deb, "not really a package");
  Result result = loggedIn(
      {"update", deb.string(), "--key", key(), "--type", "2", "--args", "oldpkg --force-all"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  const std::string calls = readFile(out);
  EXPECT_THAT(calls, HasSubstr("--root=/x|--remove|--|oldpkg|--force-all|\n"));
  EXPECT_THAT(calls, ::testing::MatchesRegex("(.|\n)*--root=/x\\|--install\\|--\\|/[^|]*/packages/"
                                             "new\\.deb\\|\n"));
}

// The files planted after the SIGKILL are an .upload- file in packages and one at the top of the
// agent's folder, a package the store does not know, and a work folder. Their sizes add up to 1000
// + 200 + 30 + 4 = 1234 bytes, the figure in the log line. kept.zip is known to the store, so it
// stays and can still be installed.
TEST_F(AgentAttackTest, WhatAKilledAgentLeftIsRemovedAtTheNextStart) {
  startAgent();
  const fs::path kept = makeZip("kept.zip", {{"run.sh", "true\n"}});
  ASSERT_EQ(loggedIn({"upload", kept.string(), "--key", key()}).exitCode, 0);
  stopAgent(SIGKILL);
  writeFile(packageFolder() / ".upload-AbCdEf", std::string(1000, 'x'));
  writeFile(packageFolder() / "orphan.zip", std::string(200, 'x'));
  writeFile(agentFolder() / "work" / "stale" / "run.sh", std::string(30, 'x'));
  writeFile(agentFolder() / ".upload-OldOne", std::string(4, 'x'));
  startAgent();
  EXPECT_EQ(leftovers(), std::vector<std::string>{"kept.zip"});
  EXPECT_FALSE(fs::exists(agentFolder() / ".upload-OldOne"));
  EXPECT_THAT(agentLog(), HasSubstr("Removed 4 leftover files and folders (1234 bytes) from \"" +
                                    agentFolder().string() + "\"."));
  EXPECT_EQ(loggedIn({"update-server", sign(kept)}).output, "login: ok\nupdate-server: ok\n");
}
