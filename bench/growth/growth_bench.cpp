// Growth of the parsers of outside input. For every parser and input shape it runs three
// input sizes (a sixteenth, a quarter and all of the shape's limit, which is the production
// limit unless noted), takes the best time of a few runs and the peak of the heap above what
// was in use before, and prints
//   exponent   log(time ratio) / log(size ratio) between the smallest and largest size:
//              1 is linear, 2 quadratic;
//   bytes/byte peak heap at the largest size divided by the input's size.
// The heap is counted by replacing operator new and pugixml's allocator (zlib and the C
// library's own allocations are not seen). Exit code 0 always: the figures are the result.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/http/qfHTTP.h"
#include "lattix/netobjects/qfNetWriter.h"
#include "lattix/xml/qfJSON.h"
#include "lattix/xml/qfXMLUtil.h"
#include "lattix/xml/qfXMLWriter.h"
#include "qfupdater/uaZipArchive.h"
#include "qfws/styles/restCommands.h"
#include "qfws/styles/xmlGatewayCore.h"
#include "qfws/styles/xmlRestRequest.h"
#include "qfws/styles/xmlSoap.h"
#include "tests/support/qfTestEndpoint.h"
#include "tests/support/xmlTestCentral.h"

// ---- Heap accounting ----

namespace {

std::atomic<size_t> gInUse{0};
std::atomic<size_t> gPeak{0};

void counted(void* inPointer) {
  if (inPointer == nullptr)
    return;
  const size_t now =
      gInUse.fetch_add(malloc_usable_size(inPointer)) + malloc_usable_size(inPointer);
  size_t peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}

void* countedMalloc(size_t inSize) {
  void* pointer = std::malloc(inSize);
  counted(pointer);
  return pointer;
}

void countedFree(void* inPointer) {
  if (inPointer != nullptr)
    gInUse.fetch_sub(malloc_usable_size(inPointer));
  std::free(inPointer);
}

} // namespace

void* operator new(size_t inSize) {
  if (void* pointer = countedMalloc(inSize == 0 ? 1 : inSize))
    return pointer;
  throw std::bad_alloc();
}
void* operator new[](size_t inSize) {
  return operator new(inSize);
}
void operator delete(void* inPointer) noexcept {
  countedFree(inPointer);
}
void operator delete[](void* inPointer) noexcept {
  countedFree(inPointer);
}
void operator delete(void* inPointer, size_t) noexcept {
  countedFree(inPointer);
}
void operator delete[](void* inPointer, size_t) noexcept {
  countedFree(inPointer);
}

namespace {

// ---- Inputs ----

// Reads a script in large pieces, then reports a closed connection.
class MemoryEndpoint : public qftest::DetachedEndpoint {
public:
  explicit MemoryEndpoint(const std::string& inData) : itsData(inData) {}
  uint16_t rawWrite(const void*, size_t) override { return 0; }
  uint16_t rawRead(void* outBuffer, size_t& ioCount) override {
    if (itsPosition >= itsData.size())
      return qfErr_connectionClosed;
    ioCount = std::min(ioCount, itsData.size() - itsPosition);
    std::memcpy(outBuffer, itsData.data() + itsPosition, ioCount);
    itsPosition += ioCount;
    return 0;
  }

private:
  const std::string& itsData;
  size_t itsPosition = 0;
};

// inPiece(i) repeated until the text holds about inSize bytes.
std::string repeated(size_t inSize, const std::function<std::string(size_t)>& inPiece,
                     const std::string& inHead = "", const std::string& inTail = "") {
  std::string text = inHead;
  for (size_t i = 0; text.size() + inTail.size() < inSize; ++i)
    text += inPiece(i);
  return text + inTail;
}

std::string httpRequest(const std::string& inHeaders, const std::string& inBody) {
  return "POST /x HTTP/1.1\r\nHost: h\r\n" + inHeaders + "\r\n" + inBody;
}

void readHttp(const std::string& inInput) {
  MemoryEndpoint endpoint(inInput);
  qfHTTP http(endpoint);
  http.setLineLimit(100 * 1024);
  qfHTTP::Message message;
  try {
    http.readMessage(message, 30'000'000);
  } catch (const qfException&) {
  }
}

void readJson(const std::string& inInput) {
  pugi::xml_document document;
  qfJSON::fromJSON(inInput, document.append_child("Envelope"), true, true);
}

// A token stream of the given tree text, as a central server would send it.
std::string tokenStream(const std::string& inXml) {
  pugi::xml_document document;
  document.load_string(inXml.c_str());
  qfDynamicNetWriter writer;
  qfXMLNetWriter stream(writer);
  qfXMLUtil::writeXMLNode(document, stream);
  stream.endDocument();
  return std::string(reinterpret_cast<const char*>(writer.data()), writer.count());
}

void readTokenStream(const std::string& inInput) {
  qfNetReader reader(reinterpret_cast<const uint8_t*>(inInput.data()),
                     static_cast<uint32_t>(inInput.size()));
  pugi::xml_document document;
  try {
    qfXMLUtil::readXMLTokenStream(reader, document);
  } catch (const std::exception&) {
  }
}

void readSoap(const std::string& inInput) {
  pugi::xml_document document;
  try {
    xmlSoap::parseRequest(inInput, document);
    xmlSoap::resolveMultiReferences(document);
  } catch (const qfException&) {
  }
}

// An error block: template, then the arguments.
std::string messageBlock(const std::string& inTemplate,
                         const std::vector<std::pair<char, std::string>>& inArguments) {
  qfErrorMessage message(516, inTemplate);
  for (const auto& [letter, value] : inArguments)
    message.addArgument(letter, value);
  qfDynamicNetWriter writer;
  writer.putErrorMessage(message);
  return std::string(reinterpret_cast<const char*>(writer.data()), writer.count());
}

void readMessage(const std::string& inInput) {
  qfNetReader reader(reinterpret_cast<const uint8_t*>(inInput.data()),
                     static_cast<uint32_t>(inInput.size()));
  qfErrorMessage message;
  try {
    reader.getErrorMessage(message);
    // What a peer's message costs: it is shown or logged.
    const qfException error(message);
    if (std::strlen(error.what()) == 0)
      std::abort();
  } catch (const std::out_of_range&) {
  }
}

// The message whose template is "$a" n times, a = "$b" n times and b 2n bytes.
std::string multiplyingMessage(size_t inSize) {
  const size_t n = inSize / 6;
  std::string tmpl;
  std::string a;
  for (size_t i = 0; i < n; ++i) {
    tmpl += "$a";
    a += "$b";
  }
  return messageBlock(tmpl, {{'a', a}, {'b', std::string(2 * n, 'b')}});
}

// A ZIP archive of stored entries (no data descriptor), each of inDataSize bytes.
std::string zipArchive(size_t inSize, size_t inDataSize) {
  auto le16 = [](std::string& ioText, uint32_t inValue) {
    ioText += static_cast<char>(inValue & 0xFF);
    ioText += static_cast<char>((inValue >> 8) & 0xFF);
  };
  auto le32 = [&](std::string& ioText, uint32_t inValue) {
    le16(ioText, inValue & 0xFFFF);
    le16(ioText, inValue >> 16);
  };
  const std::string data(inDataSize, 'z');
  uint32_t crc = 0;
  {
    // CRC-32 of the entry's bytes, all alike.
    uint32_t value = 0xFFFFFFFF;
    for (const char c : data) {
      value ^= static_cast<uint8_t>(c);
      for (int k = 0; k < 8; ++k)
        value = (value >> 1) ^ (0xEDB88320 & (0 - (value & 1)));
    }
    crc = ~value;
  }
  std::string local;
  std::string central;
  uint32_t count = 0;
  while (local.size() + central.size() + 22 < inSize) {
    const std::string name = "d/f" + std::to_string(count) + ".txt";
    const uint32_t offset = static_cast<uint32_t>(local.size());
    le32(local, 0x04034b50);
    for (uint32_t field : {20u, 0u, 0u, 0u, 0u})
      le16(local, field);
    le32(local, crc);
    le32(local, static_cast<uint32_t>(data.size()));
    le32(local, static_cast<uint32_t>(data.size()));
    le16(local, static_cast<uint32_t>(name.size()));
    le16(local, 0);
    local += name + data;
    le32(central, 0x02014b50);
    for (uint32_t field : {20u, 20u, 0u, 0u, 0u, 0u})
      le16(central, field);
    le32(central, crc);
    le32(central, static_cast<uint32_t>(data.size()));
    le32(central, static_cast<uint32_t>(data.size()));
    le16(central, static_cast<uint32_t>(name.size()));
    for (uint32_t field : {0u, 0u, 0u, 0u})
      le16(central, field);
    le32(central, 0);
    le32(central, offset);
    central += name;
    ++count;
  }
  std::string archive = local + central;
  le32(archive, 0x06054b50);
  le16(archive, 0);
  le16(archive, 0);
  le16(archive, count);
  le16(archive, count);
  le32(archive, static_cast<uint32_t>(central.size()));
  le32(archive, static_cast<uint32_t>(local.size()));
  le16(archive, 0);
  return archive;
}

void openZip(const std::string& inInput) {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("growth-" + std::to_string(::getpid()) + ".zip");
  // Written once per input (the runs of one size share it): only the reading is measured.
  static size_t written = 0;
  if (written != inInput.size()) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << inInput;
    written = inInput.size();
  }
  try {
    uaZipArchive archive;
    archive.open(path.string());
  } catch (const qfException&) {
  }
}

void resolveRest(const std::string& inInput) {
  restCommands::Resolution resolution;
  restCommands::resolve(restCommands::method_get, inInput, resolution);
}

void restQuery(const std::string& inInput) {
  pugi::xml_document document;
  try {
    pugi::xml_node command = xmlRestRequest::buildCommand("", true, "ranges", document);
    xmlRestRequest::addArguments(command, restCommands::method_get, "ranges",
                                 qfHTTP::parseQuery(inInput), true, nullptr);
  } catch (const qfException&) {
  }
}

// The gateway's request operation with an in-process central server, as a JSON-RPC client
// reaches it: without a session (refused after the body is read) and with one (the command
// goes to the central server and its reply comes back).
struct Gateway {
  xmlTestCentral peer;
  xmlSessionSettings settings;
  xmlGatewayCore core{settings};
  std::string sessionId;

  Gateway() {
    peer.addUser("bench", "pw");
    settings.defaultServer = "127.0.0.1";
    settings.centralServerPort = peer.port();
  }

  void run(const std::string& inBody, bool inWithSession) {
    if (inWithSession && (sessionId.empty() || !core.sessions().isSessionValid(sessionId))) {
      settings.maxUserSessions = 25;
      xmlConnectionInfo login;
      login.loginName = "bench";
      login.password = "pw";
      sessionId = core.sessions().addSession("127.0.0.1", peer.port(), login, false);
    }
    peer.clearRecords();
    xmlConnectionInfo info;
    info.sessionId = inWithSession ? sessionId : "";
    info.apiVersion = 1;
    std::string reply;
    uint16_t status = 200;
    qfHTTP::Headers headers;
    core.runner().doRequest(inBody, qfHTTP::method_post, "", {}, 0, info, reply, status, headers);
  }
};

Gateway& gateway() {
  static Gateway* instance = new Gateway();
  return *instance;
}

// A JSON-RPC request whose parameters are distinct "@" members.
std::string jsonRpcAttributes(size_t inSize) {
  return repeated(
      inSize,
      [](size_t i) { return std::string(i ? "," : "") + "\"@a" + std::to_string(i) + "\":\"v\""; },
      "{\"jsonrpc\":\"2.0\",\"method\":\"ListNets\",\"id\":1,\"params\":{", "}}");
}

// A JSON-RPC request whose one parameter is an array of numbers.
std::string jsonRpcLongArray(size_t inSize) {
  return repeated(
      inSize, [](size_t i) { return std::string(i ? "," : "") + "1"; },
      "{\"jsonrpc\":\"2.0\",\"method\":\"ListNets\",\"id\":1,\"params\":{\"a\":[", "]}}");
}

// ---- Measuring ----

struct Shape {
  const char* parser;
  const char* shape;
  size_t limit; // bytes of input at the largest size
  std::function<std::string(size_t)> make;
  std::function<void(const std::string&)> run;
  const char* note = "";
};

struct Point {
  size_t size;
  double seconds;
  size_t peak;
};

Point measure(const Shape& inShape, size_t inSize) {
  const std::string input = inShape.make(inSize);
  Point point{input.size(), 1e9, 0};
  // The best of at least three runs, and of more while they are short, so that the small
  // sizes are not measured against a noisy machine.
  double total = 0;
  for (int run = 0; run < 3 || (run < 50 && total < 0.3); ++run) {
    const size_t base = gInUse.load();
    gPeak.store(base);
    const auto start = std::chrono::steady_clock::now();
    inShape.run(input);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    point.seconds = std::min(point.seconds, took.count());
    point.peak = std::max(point.peak, gPeak.load() - base);
    total += took.count();
    // The first run also pays for fresh pages; the later ones reuse them (see main), so the
    // rule of three runs holds unless a run alone is slow enough to tell.
    if (took.count() > 30)
      break;
  }
  return point;
}

std::vector<Shape> shapes() {
  const size_t body = 30'000'000; // the gateway's body limit
  const size_t head = 1 << 20;    // the HTTP head's block limit
  const size_t packet = 1 << 20;  // a net-object packet's payload limit
  const size_t package = 78'643'200;
  const size_t line = 100 * 1024; // the longest request line MaxHeaderSize allows
  return {
      {"HTTP head", "ordinary (fields of 1 KiB)", head,
       [](size_t n) {
         return httpRequest(repeated(n,
                                     [](size_t i) {
                                       return "X-" + std::to_string(i) + ": " +
                                              std::string(1024, 'c') + "\r\n";
                                     }),
                            "");
       },
       readHttp},
      {"HTTP head", "many distinct fields", head,
       [](size_t n) {
         return httpRequest(
             repeated(n, [](size_t i) { return "X-" + std::to_string(i) + ": v\r\n"; }), "");
       },
       readHttp},
      {"HTTP body", "Content-Length", body,
       [](size_t n) {
         return httpRequest("Content-Length: " + std::to_string(n) + "\r\n", std::string(n, 'b'));
       },
       readHttp},
      {"HTTP body", "chunked, one byte a chunk", body,
       [](size_t n) {
         return httpRequest(
             "Transfer-Encoding: chunked\r\n",
             repeated(
                 n, [](size_t) { return std::string("1\r\nb\r\n"); }, "", "0\r\n\r\n"));
       },
       readHttp},
      {"JSON", "ordinary (objects of members)", body,
       [](size_t n) {
         return repeated(
             n,
             [](size_t i) {
               return std::string(i ? "," : "") + "\"m" + std::to_string(i % 1000) +
                      "\":{\"name\":\"value\",\"n\":12}";
             },
             "{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":{", "}}");
       },
       readJson,
       "the reader stops at its element budget (500000 elements, about 5 MB of this shape), so "
       "the largest size measures the refusal"},
      {"JSON", "distinct \"@\" members", body,
       [](size_t n) {
         return repeated(
             n, [](size_t i) { return ",\"@a" + std::to_string(i) + "\":\"v\""; },
             "{\"jsonrpc\":\"2.0\"", "}");
       },
       readJson},
      {"JSON-RPC request", "distinct \"@\" parameters, no session", body, jsonRpcAttributes,
       [](const std::string& inBody) { gateway().run(inBody, false); }},
      {"JSON-RPC request", "distinct \"@\" parameters, with a session", body, jsonRpcAttributes,
       [](const std::string& inBody) { gateway().run(inBody, true); }},
      {"JSON", "long array of numbers", body / 8,
       [](size_t n) {
         return repeated(
             n, [](size_t i) { return std::string(i ? "," : "") + "1"; }, "{\"a\":[", "]}");
       },
       readJson, "a quarter of the body limit; the conversion budget bounds the rest"},
      {"JSON-RPC request", "long array of numbers, no session", body, jsonRpcLongArray,
       [](const std::string& inBody) { gateway().run(inBody, false); }},
      {"JSON-RPC request", "long array of numbers, with a session", body, jsonRpcLongArray,
       [](const std::string& inBody) { gateway().run(inBody, true); }},
      {"XML token stream", "ordinary (nested elements)", packet,
       [](size_t n) {
         return tokenStream(repeated(
             n, [](size_t i) { return "<e n=\"" + std::to_string(i) + "\"><v>text</v></e>"; },
             "<r>", "</r>"));
       },
       readTokenStream},
      {"XML token stream", "one element, distinct attributes", packet,
       [](size_t n) {
         return tokenStream(repeated(
             n / 2, [](size_t i) { return " a" + std::to_string(i) + "=\"v\""; }, "<r", "/>"));
       },
       readTokenStream},
      {"SOAP", "ordinary (no references)", body,
       [](size_t n) {
         return repeated(
             n, [](size_t) { return std::string("<item><name>x</name><v>1</v></item>"); },
             "<soap:Envelope xmlns:soap=\"s\"><soap:Body><Set>",
             "</Set></soap:Body></soap:Envelope>");
       },
       readSoap},
      {"SOAP", "href to id'd elements", body,
       [](size_t n) {
         const std::string refs =
             repeated(n / 2, [](size_t i) { return "<p href=\"#i" + std::to_string(i) + "\"/>"; });
         const size_t count = std::count(refs.begin(), refs.end(), '#');
         std::string targets;
         for (size_t i = 0; i < count; ++i)
           targets += "<t id=\"i" + std::to_string(i) + "\">v</t>";
         return "<soap:Envelope xmlns:soap=\"s\"><soap:Body><Set>" + refs + "</Set>" + targets +
                "</soap:Body></soap:Envelope>";
       },
       readSoap},
      {"net-object message", "ordinary (one long argument)", packet,
       [](size_t n) {
         return messageBlock("Unable to locate \"$s\".", {{'s', std::string(n, 's')}});
       },
       readMessage},
      {"net-object message", "$a n times, a = $b n times", packet, multiplyingMessage, readMessage},
      {"ZIP directory", "ordinary (entries of 4 KiB)", package,
       [](size_t n) { return zipArchive(n, 4096); }, openZip},
      {"ZIP directory", "empty entries only", package, [](size_t n) { return zipArchive(n, 0); },
       openZip},
      {"REST path", "many segments", line,
       [](size_t n) {
         return repeated(
             n, [](size_t) { return std::string("/x"); }, "ranges/10.0.0.0/24");
       },
       resolveRest},
      {"REST query", "ordinary (one long value)", line,
       [](size_t n) { return "name=" + std::string(n, 'q'); }, restQuery},
      {"REST query", "distinct arguments", line,
       [](size_t n) {
         return repeated(
             n, [](size_t i) { return "&q" + std::to_string(i) + "=1"; }, "a=1");
       },
       restQuery},
  };
}

} // namespace

int main(int argc, char** argv) {
  qfInfoLog::get().setDestination(qfInfoLog::dest_none);
  pugi::set_memory_management_functions(countedMalloc, countedFree);
  // Freed memory stays with the process, so that the repeated runs of one size measure the
  // parser rather than the first touch of fresh pages (costly on a virtual machine), which
  // would make the largest size look worse than it is.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, INT32_MAX);
  mallopt(M_ARENA_MAX, 1);
  // Optional: a parser name to run alone, and a divisor for every limit (a quick look).
  const std::string only = argc > 1 ? argv[1] : "";
  const size_t divisor = argc > 2 ? std::max(1L, std::atol(argv[2])) : 1;
  std::printf("## Growth of the parsers of outside input\n\n");
  std::printf("Three sizes per shape (1/16, 1/4 and all of the limit); exponent 1 is linear. "
              "Memory is the peak heap at the largest size per input byte.\n\n");
  std::printf(
      "| parser | shape | largest input | times (1/16, 1/4, all) | exponent | bytes/byte |\n");
  std::printf("|---|---|---:|---:|---:|---:|\n");
  std::vector<std::string> notes;
  for (Shape shape : shapes()) {
    if (!only.empty() && std::string(shape.parser).find(only) == std::string::npos)
      continue;
    shape.limit /= divisor;
    // The largest size once first: the heap then holds the pages every later run needs, so
    // that no size pays for fresh pages and the exponent shows the parser, not the system.
    (void)measure(shape, shape.limit);
    const Point small = measure(shape, shape.limit / 16);
    const Point middle = measure(shape, shape.limit / 4);
    const Point large = measure(shape, shape.limit);
    const double exponent =
        std::log(std::max(large.seconds, 1e-7) / std::max(small.seconds, 1e-7)) /
        std::log(static_cast<double>(large.size) / small.size);
    const double perByte = static_cast<double>(large.peak) / large.size;
    std::printf("| %s | %s | %zu | %.4f, %.4f, %.4f s | %.2f | %.1f |\n", shape.parser, shape.shape,
                large.size, small.seconds, middle.seconds, large.seconds, exponent, perByte);
    std::fflush(stdout);
    if (*shape.note != '\0')
      notes.push_back(std::string(shape.parser) + ", " + shape.shape + ": " + shape.note + ".");
  }
  std::filesystem::remove(std::filesystem::temp_directory_path() /
                          ("growth-" + std::to_string(::getpid()) + ".zip"));
  if (!notes.empty()) {
    std::printf("\n");
    for (const std::string& note : notes)
      std::printf("- %s\n", note.c_str());
  }
  return 0;
}
