// Speed of the XML toolkit on a reply of about 5 MB (as token stream): replaying the token
// stream into a tree, writing a tree as a token stream, and printing it as XML text.
// Throughput is reported in bytes of token stream (replay, write) or of XML text (print).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <pugixml.hpp>

#include "lattix/netobjects/qfNetWriter.h"
#include "lattix/xml/qfXMLUtil.h"
#include "lattix/xml/qfXMLWriter.h"

namespace {

constexpr size_t kTargetStreamBytes = 5 * 1024 * 1024;

// A reply shaped like the central server's list replies: many records of a dozen fields,
// some with attributes, some texts that need encoding.
void buildReply(pugi::xml_node ioParent, size_t inTargetBytes) {
  qfXMLTinyWriter theWriter(ioParent);
  theWriter.declarationWithDefaults();
  theWriter.startElement("GetDNSZonesResponse");
  theWriter.attribute("xmlns", "urn:quillfen:central");
  theWriter.elementWithKind("zones", "array");
  size_t theApproxBytes = 0;
  char theBuffer[64];
  // The loop stops on an estimate of 300 bytes per record, not on the real size. For 5 MiB
  // (5242880) it writes 17477 records, because 17476 × 300 = 5242800 is still below the target;
  // the real stream size is what BM_ReplayTokenStream reports.
  for (int i = 0; theApproxBytes < inTargetBytes; ++i) {
    theWriter.startElement("item");
    theWriter.attribute("type", "object");
    std::snprintf(theBuffer, sizeof(theBuffer), "zone%06d.example.com", i);
    theWriter.elementWithText("name", theBuffer);
    std::snprintf(theBuffer, sizeof(theBuffer), "{#4-#%d}", i);
    theWriter.elementWithText("ref", theBuffer);
    theWriter.elementWithText("type", "Master");
    theWriter.elementWithBool("dynamic", i % 3 == 0);
    theWriter.elementWithText("authority", "ns1.example.com");
    theWriter.elementWithText("comment", "Zone <primary> & \"café\" owner's");
    std::snprintf(theBuffer, sizeof(theBuffer), "%d", 3600 + i % 100);
    theWriter.elementWithText("ttl", theBuffer);
    theWriter.elementWithText("serial", "2024010101");
    theWriter.startElement("customProperties");
    theWriter.elementWithText("owner", "hostmaster");
    theWriter.elementWithText("site", "Reykjavik-1");
    theWriter.endElement();
    theWriter.endElement();
    theApproxBytes += 300;
  }
  // These two closes end the zones list and the response element, in reverse order of opening.
  theWriter.endElement();
  theWriter.endElement();
}

// Holds the same reply in three forms: the tree, its token stream and its XML text. The benchmarks
// only read them.
struct Fixture {
  pugi::xml_document itsTree;
  qfDynamicNetWriter itsStream;
  std::string itsText;

  Fixture() {
    buildReply(itsTree, kTargetStreamBytes);
    {
      // This stream is written without the endDocument call that BM_WriteTokenStream makes, so the
      // two byte counts can differ.
      qfXMLNetWriter theWriter(itsStream);
      qfXMLUtil::writeXMLChildren(itsTree, theWriter);
    }
    qfXMLUtil::printXML(itsTree, itsText);
  }
};

const Fixture& fixture() {
  // A function-local static is built once, on first use, so building the 5 MB reply stays outside
  // every timed loop.
  static const Fixture theFixture;
  return theFixture;
}

void BM_ReplayTokenStream(benchmark::State& ioState) {
  const Fixture& theFixture = fixture();
  for (auto _ : ioState) {
    // A new tree on each iteration, so the timing includes building its nodes, not only reading
    // tokens.
    pugi::xml_document theTree;
    qfNetReader theReader(theFixture.itsStream.data(), theFixture.itsStream.count());
    qfXMLUtil::readXMLTokenStream(theReader, theTree);
    benchmark::DoNotOptimize(theTree.first_child());
  }
  ioState.SetBytesProcessed(static_cast<int64_t>(ioState.iterations()) *
                            theFixture.itsStream.count());
  // Decimal megabytes (1e6), while the target size is set in MiB.
  ioState.counters["stream_MB"] = theFixture.itsStream.count() / 1e6;
}
BENCHMARK(BM_ReplayTokenStream)->Unit(benchmark::kMillisecond);

void BM_WriteTokenStream(benchmark::State& ioState) {
  const Fixture& theFixture = fixture();
  qfDynamicNetWriter theStream;
  for (auto _ : ioState) {
    // Rewinding reuses one buffer, so after the first pass the buffer's growth is mostly not
    // timed. The count after the loop is the last pass's size, which is the same for every pass.
    theStream.rewind();
    qfXMLNetWriter theWriter(theStream);
    qfXMLUtil::writeXMLChildren(theFixture.itsTree, theWriter);
    theWriter.endDocument();
    benchmark::DoNotOptimize(theStream.data());
  }
  ioState.SetBytesProcessed(static_cast<int64_t>(ioState.iterations()) * theStream.count());
}
BENCHMARK(BM_WriteTokenStream)->Unit(benchmark::kMillisecond);

void BM_PrintXML(benchmark::State& ioState) {
  const Fixture& theFixture = fixture();
  // Registered below with 0 and 1, so this runs once flat and once indented.
  const bool theIndent = ioState.range(0) != 0;
  size_t theBytes = 0;
  for (auto _ : ioState) {
    std::string theText;
    qfXMLUtil::printXML(theFixture.itsTree, theText, false, false, theIndent);
    // Every pass prints the same tree, so the last size stands for all of them.
    theBytes = theText.size();
    benchmark::DoNotOptimize(theText.data());
  }
  ioState.SetBytesProcessed(static_cast<int64_t>(ioState.iterations() * theBytes));
  // Decimal megabytes of printed text, comparable between the two indent settings.
  ioState.counters["text_MB"] = theBytes / 1e6;
}
BENCHMARK(BM_PrintXML)->Arg(0)->Arg(1)->ArgName("indent")->Unit(benchmark::kMillisecond);

// Yardstick on the same tree: pugixml's own serializer (which escapes less).
void BM_PugixmlSave(benchmark::State& ioState) {
  const Fixture& theFixture = fixture();
  size_t theBytes = 0;
  for (auto _ : ioState) {
    // Appends pugixml's output chunks into one string, so the only work is serializing and
    // copying.
    struct StringWriter : pugi::xml_writer {
      std::string text;
      void write(const void* inData, size_t inSize) override {
        text.append(static_cast<const char*>(inData), inSize);
      }
    } theWriter;
    // format_raw with an empty indent writes no line breaks or indentation, which matches the
    // indent=0 run of BM_PrintXML.
    theFixture.itsTree.save(theWriter, "", pugi::format_raw);
    theBytes = theWriter.text.size();
    benchmark::DoNotOptimize(theWriter.text.data());
  }
  ioState.SetBytesProcessed(static_cast<int64_t>(ioState.iterations() * theBytes));
}
BENCHMARK(BM_PugixmlSave)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
