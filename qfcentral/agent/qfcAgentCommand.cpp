/*
 * Command-line client that either signs a package file (first word sign) or connects to an agent
 * at HOST:PORT and runs a chain of commands separated by "then" over that one connection.
 * parseCommands turns the arguments into Command records. AgentSession::perform turns each into a
 * request, writes its payload through the request's writer, sends it with performRequest and
 * formats values taken from the reply; run prints "name: ok" or the error. The exit code is 0 when
 * every command succeeded, 1 when one raised a qfException, and 2 for usage errors, a failed
 * connection or any other exception.
 */
#include "qfcentral/agent/qfcAgentCommand.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lattix/core/qfException.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "lattix/netobjects/qfNetObjectHandler.h"
#include "lattix/threads/qfThread.h"
#include "qfcentral/agent/qfcAgentRequests.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;
constexpr int kExitUsage = 2;
constexpr const char kAgentServiceName[] = "Quillfen Updater";

// Kept apart from qfException so that run() does not catch it: a usage error reaches qfcAgentMain,
// which prints the usage and exits with 2, and commands after it do not run.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One command: its name, its positional words and its --options.
struct Command {
  std::string name;
  std::vector<std::string> words;
  std::map<std::string, std::string> options;

  // The pointer points into options and stays valid as long as the Command does.
  const std::string* option(const std::string& inName) const {
    auto found = options.find(inName);
    return found == options.end() ? nullptr : &found->second;
  }
  bool hasOption(const std::string& inName) const { return options.count(inName) != 0; }
  // Absent gives inDefault. Otherwise the whole text must parse as an unsigned decimal that fits
  // 32 bits: "12" gives 12, while "12ms", "-1", "" or "4294967296" throw UsageError.
  uint32_t number(const std::string& inName, uint32_t inDefault) const {
    const std::string* text = option(inName);
    if (!text)
      return inDefault;
    uint32_t value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size())
      throw UsageError("--" + inName + " needs a number");
    return value;
  }
  // A missing positional word throws UsageError naming what was expected, e.g. "login needs a
  // fingerprint".
  const std::string& word(size_t inIndex, const char* inWhat) const {
    if (inIndex >= words.size())
      throw UsageError(name + " needs " + inWhat);
    return words[inIndex];
  }
};

// Options that stand alone; every other option takes the next word as its value.
bool isFlag(const std::string& inOption) {
  // --local is stored with an empty value and is read through hasOption.
  return inOption == "local";
}

// The first word, and the first word after each "then", names a command; later words are --options
// or positional words. With inFirst 1, "a:1 login F --user u then crash-dump" yields login with
// word F and user=u, then crash-dump. A leading "then", two in a row, or a final option without a
// value throw; a trailing "then" is accepted, and a repeated option keeps its last value.
std::vector<Command> parseCommands(int inArgc, char** inArgv, int inFirst) {
  std::vector<Command> commands;
  Command current;
  for (int i = inFirst; i < inArgc; ++i) {
    const std::string word = inArgv[i];
    if (word == "then") {
      if (current.name.empty())
        throw UsageError("'then' without a command before it");
      commands.push_back(std::move(current));
      current = Command();
    } else if (current.name.empty()) {
      current.name = word;
    } else if (word.size() > 2 && word.compare(0, 2, "--") == 0) {
      const std::string name = word.substr(2);
      if (isFlag(name)) {
        current.options[name] = "";
      } else {
        if (i + 1 >= inArgc)
          throw UsageError(word + " needs a value");
        // The value is taken verbatim, even when it starts with "--" or is "then".
        current.options[name] = inArgv[++i];
      }
    } else {
      current.words.push_back(word);
    }
  }
  if (!current.name.empty())
    commands.push_back(std::move(current));
  if (commands.empty())
    throw UsageError("no command given");
  return commands;
}

void printUsage() {
  std::cerr << "usage: qfcentral agent HOST:PORT <command> [then <command>]...\n"
               "       qfcentral agent sign FILE --key PEM\n"
               "commands: login FINGERPRINT [--user NAME] [--keep-alive MS] "
               "[--receive-timeout MS]\n"
               "          connect-info | service-version SERVICE | package-info SIGNATURE\n"
               "          upload|update|update-self FILE [--key PEM | --signature HEX] "
               "[--type N]\n"
               "              [--name NAME] [--args TEXT] [--local] [--size N] [--truncate N]\n"
               "          update-server SIGNATURE | crash-dump\n";
}

class AgentSession {
public:
  explicit AgentSession(std::unique_ptr<qfNetObjectHandler> inHandler, ConnectInfo inInfo)
      : itsHandler(std::move(inHandler)), itsInfo(std::move(inInfo)) {}

  // Runs one command; returns false when the agent refused it.
  bool run(const Command& inCommand) {
    // Only qfException is reported here as an error line and turned into false; UsageError and
    // other exceptions pass on to qfcAgentMain.
    try {
      const std::string result = perform(inCommand);
      std::cout << inCommand.name << ": ok" << (result.empty() ? "" : " ") << result << std::endl;
      return true;
    } catch (const qfException& e) {
      std::cout << inCommand.name << ": error " << e.errorValue() << ": " << e.what() << std::endl;
      return false;
    }
  }

private:
  std::string perform(const Command& inCommand) {
    const std::string& name = inCommand.name;
    // Reports what connectToAnyServer filled in; no request is sent.
    if (name == "connect-info") {
      return "protocol=" + std::to_string(itsInfo.protocolVersion) +
             " fingerprint=" + (itsInfo.hasFingerprint ? "yes" : "no") +
             " product=" + itsInfo.productVersion +
             " build=" + std::to_string(itsInfo.buildNumber) + " instance=" + itsInfo.instanceId;
    }
    if (name == "login") {
      // Payload fields in order: user name (default central), an empty string, the fingerprint
      // word, then keep-alive and receive-timeout as 32-bit numbers, 0 when not given.
      auto request = std::make_shared<qfcAgentRequest>(qfNOT_Login);
      const std::string* user = inCommand.option("user");
      request->writer().putString(user ? *user : std::string("central"));
      request->writer().putString("");
      request->writer().putString(inCommand.word(0, "a fingerprint"));
      request->writer().putUInt32(inCommand.number("keep-alive", 0));
      request->writer().putUInt32(inCommand.number("receive-timeout", 0));
      itsHandler->performRequest(request);
      return {};
    }
    if (name == "service-version") {
      std::string version;
      uint32_t build = 0;
      // The reply handler stores into locals captured by reference, and the result text is built
      // from them after performRequest returns.
      auto request =
          std::make_shared<qfcAgentRequest>(uaNOT_GetServiceVersion, [&](qfNetReader& r) {
            version = r.getConstString();
            build = r.getUInt32();
          });
      request->writer().putString(inCommand.word(0, "a service name"));
      itsHandler->performRequest(request);
      return "version=" + version + " build=" + std::to_string(build);
    }
    if (name == "package-info") {
      uint8_t status = 0;
      auto request = std::make_shared<qfcAgentRequest>(
          uaNOT_UploadedPackageInfo, [&](qfNetReader& r) { status = r.getUInt8(); });
      request->writer().putString(inCommand.word(0, "a signature"));
      itsHandler->performRequest(request);
      return "status=" + std::to_string(status);
    }
    if (name == "update-server") {
      auto request = std::make_shared<qfcAgentRequest>(uaNOT_UpdateServer);
      request->writer().putString(inCommand.word(0, "a signature"));
      itsHandler->performRequest(request);
      return {};
    }
    if (name == "crash-dump") {
      std::string path;
      uint32_t stamp = 0;
      auto request = std::make_shared<qfcAgentRequest>(qfNOT_CrashDump, [&](qfNetReader& r) {
        path = r.getConstString();
        stamp = r.getUInt32();
      });
      itsHandler->performRequest(request);
      return "path=" + path + " time=" + std::to_string(stamp);
    }
    if (name == "upload" || name == "update" || name == "update-self")
      return upload(inCommand);
    // An unknown name throws UsageError, not qfException, so the whole run stops with exit code 2.
    throw UsageError("unknown command '" + name + "'");
  }

  std::string upload(const Command& inCommand) {
    const std::string& file = inCommand.word(0, "a package file");
    qfcUploadDescription description;
    // Default type 1 for update-self and 3 otherwise; the --type number is cast to 8 bits.
    description.updateType =
        static_cast<uint8_t>(inCommand.number("type", inCommand.name == "update-self" ? 1 : 3));
    const bool local = inCommand.hasOption("local");
    const std::string* givenName = inCommand.option("name");
    // --name wins. Otherwise a local package keeps its path as given, since it names a file on the
    // agent's host, while a sent one is reduced to its file name: data/pkg.bin becomes pkg.bin.
    description.originalFileName =
        givenName ? *givenName : (local ? file : std::filesystem::path(file).filename().string());
    // update-self without --args passes the --service value, or kAgentServiceName when that is
    // absent.
    if (const std::string* args = inCommand.option("args"))
      description.additionalArgs = *args;
    else if (inCommand.name == "update-self")
      description.additionalArgs =
          inCommand.option("service") ? *inCommand.option("service") : kAgentServiceName;
    // --signature is used as given; otherwise the file is signed with --key, so one of the two is
    // required.
    if (const std::string* signature = inCommand.option("signature"))
      description.signature = *signature;
    else if (const std::string* key = inCommand.option("key"))
      description.signature = qfcSignFile(file, *key);
    else
      throw UsageError(inCommand.name + " needs --key or --signature");
    // A package on the agent's host must be there for its size; one sent must be readable.
    std::error_code error;
    // A local package uses the throwing overload, so a missing file ends the run through the
    // std::exception handler; a sent package's error code becomes a UsageError.
    const uintmax_t size =
        local ? std::filesystem::file_size(file) : std::filesystem::file_size(file, error);
    if (error)
      throw UsageError("cannot read " + file);
    // --size overrides the measured size, which is cast to 32 bits for the default.
    description.fileSize = inCommand.number("size", static_cast<uint32_t>(size));
    // upload goes to uaNOT_UploadToServer; update and update-self share qfNOT_Update and differ
    // only in the type and args written into the head.
    auto request = std::make_shared<qfcAgentRequest>(
        inCommand.name == "upload" ? uaNOT_UploadToServer : qfNOT_Update);
    // Head first, then for a sent package the file contents, with --truncate's number passed to
    // qfcAppendFile, or UINT64_MAX without it.
    qfcWriteUploadHead(request->writer(), description);
    // The package's bytes (none for a package already on the agent's host), read from the
    // file straight into the payload.
    if (!local)
      qfcAppendFile(request->writer(), file,
                    inCommand.hasOption("truncate") ? inCommand.number("truncate", 0) : UINT64_MAX);
    itsHandler->performRequest(request);
    return "signature=" + description.signature;
  }

  std::unique_ptr<qfNetObjectHandler> itsHandler;
  ConnectInfo itsInfo;
};

// "HOST:PORT", "[v6]:PORT".
bool splitAddress(const std::string& inText, std::string& outHost, uint16_t& outPort) {
  // The last colon splits host from port, so IPv6 hosts work bracketed or bare: "[::1]:80" and
  // "::1:80" both give host ::1 and port 80. A leading colon, an empty or non-numeric port, one
  // over 65535, trailing text, or port 0 are rejected.
  const size_t colon = inText.rfind(':');
  if (colon == std::string::npos || colon == 0)
    return false;
  outHost = inText.substr(0, colon);
  if (outHost.size() > 2 && outHost.front() == '[' && outHost.back() == ']')
    outHost = outHost.substr(1, outHost.size() - 2);
  const std::string port = inText.substr(colon + 1);
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), outPort);
  return error == std::errc() && end == port.data() + port.size() && outPort != 0;
}

} // namespace

int qfcAgentMain(int inArgc, char** inArgv) {
  qfThread::registerMainThread();
  try {
    // With no arguments there is nothing to parse.
    if (inArgc < 1) {
      printUsage();
      return kExitUsage;
    }
    if (std::string(inArgv[0]) == "sign") {
      // Parsing from index 0 makes sign itself the command name, so the file is words[0]; commands
      // after a "then" are parsed but not run.
      std::vector<Command> commands = parseCommands(inArgc, inArgv, 0);
      const Command& sign = commands.front();
      const std::string* key = sign.option("key");
      if (!key)
        throw UsageError("sign needs --key");
      std::cout << qfcSignFile(sign.word(0, "a file"), *key) << std::endl;
      return kExitOk;
    }
    std::string host;
    uint16_t port = 0;
    if (!splitAddress(inArgv[0], host, port))
      throw UsageError(std::string("not HOST:PORT: ") + inArgv[0]);
    const std::vector<Command> commands = parseCommands(inArgc, inArgv, 1);

    ConnectInfo info;
    std::unique_ptr<qfNetObjectHandler> handler;
    try {
      // Connection failures are reported here with their error value and exit code 2, before any
      // command runs.
      handler = connectToAnyServer(host, qfIPv6(), port, host, nullptr, 0, info, true);
    } catch (const qfException& e) {
      std::cerr << "qfcentral agent: cannot connect to " << inArgv[0] << ": " << e.what() << " ("
                << e.errorValue() << ")" << std::endl;
      return kExitUsage;
    }
    AgentSession session(std::move(handler), info);
    int exitCode = kExitOk;
    // Every command runs even after an earlier one failed; one failure makes the exit code 1.
    for (const Command& command : commands)
      if (!session.run(command))
        exitCode = kExitRefused;
    return exitCode;
  } catch (const UsageError& e) {
    // Reached from parsing, a missing word or option, or an unknown command; the message is
    // printed before the usage text.
    std::cerr << "qfcentral agent: " << e.what() << std::endl;
    printUsage();
    return kExitUsage;
  } catch (const std::exception& e) {
    // Anything else, such as a filesystem error from a local upload, exits with 2 but without the
    // usage text.
    std::cerr << "qfcentral agent: " << e.what() << std::endl;
    return kExitUsage;
  }
}
