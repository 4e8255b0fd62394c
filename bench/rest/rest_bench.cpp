// The REST route table and the swagger document, each against a yardstick in the same run:
//   resolve: every declaration's every method as a concrete path (ids for placeholders),
//            against an exact-match hash table of the same paths (the least any lookup costs);
//   swagger: the whole document from the simulated central server's model, the first time
//            (the route tree built on the way) and then, against printing the model's own
//            WSDL document as XML text (the same schema read once and written once).
// A markdown section on standard output.
#include <chrono>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "lattix/netobjects/qfNetWriter.h"
#include "lattix/xml/qfJSON.h"
#include "lattix/xml/qfWSDL.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfcentral/qfcWSDLGenerator.h"
#include "qfws/styles/restCommands.h"
#include "qfws/styles/xmlSwagger.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration inDuration) {
  return std::chrono::duration<double>(inDuration).count();
}

struct Probe {
  int method;
  std::string path;
  std::string key; // the method number and the path, for the exact-match table
};

std::vector<Probe> concretePaths() {
  std::vector<Probe> theProbes;
  for (const restCommands::Declaration& d : restCommands::kDeclarations) {
    std::string thePath;
    std::string_view theUrl = d.url;
    int theId = 100;
    for (size_t theStart = 0;;) {
      const size_t theEnd = theUrl.find('/', theStart);
      std::string theSegment(theUrl.substr(theStart, theEnd - theStart));
      if (theSegment.front() == '{')
        theSegment = std::to_string(theId++);
      if (!thePath.empty())
        thePath += '/';
      thePath += theSegment;
      if (theEnd == std::string_view::npos)
        break;
      theStart = theEnd + 1;
    }
    const std::pair<int, const char*> theMethods[] = {{restCommands::method_get, d.get},
                                                      {restCommands::method_put, d.put},
                                                      {restCommands::method_post, d.post},
                                                      {restCommands::method_delete, d.del}};
    for (const auto& [theMethod, theText] : theMethods)
      if (theText) {
        std::string theKey = std::to_string(theMethod);
        theKey.append(thePath);
        theProbes.push_back({theMethod, thePath, std::move(theKey)});
      }
  }
  return theProbes;
}

std::string swaggerText(const qfWSDL& inModel) {
  pugi::xml_document theDocument;
  pugi::xml_node theRoot = theDocument.append_child("swagger");
  xmlSwagger::build(inModel, "http://127.0.0.1:8111/api/swagger.json", theRoot);
  std::string theText;
  qfJSON::toJSON(theRoot, theText, 0);
  return theText;
}

} // namespace

int main() {
  qfDynamicNetWriter theWriter;
  qfcWSDLGenerator::writeModel(theWriter);
  qfNetReader theReader(theWriter.data(), theWriter.count());
  qfWSDL theModel;
  theModel.readFrom(theReader);

  // Swagger first, so that its first run builds the route tree.
  const Clock::time_point theColdStart = Clock::now();
  const size_t theSize = swaggerText(theModel).size();
  const double theCold = seconds(Clock::now() - theColdStart);
  constexpr int kSwaggerRuns = 20;
  Clock::time_point theStart = Clock::now();
  for (int i = 0; i < kSwaggerRuns; ++i)
    if (swaggerText(theModel).size() != theSize)
      return 1;
  const double theWarm = seconds(Clock::now() - theStart) / kSwaggerRuns;
  theStart = Clock::now();
  size_t thePrinted = 0;
  for (int i = 0; i < kSwaggerRuns; ++i) {
    std::string theText;
    qfXMLUtil::printXML(theModel.document(), theText);
    thePrinted += theText.size();
  }
  const double thePrint = seconds(Clock::now() - theStart) / kSwaggerRuns;

  const std::vector<Probe> theProbes = concretePaths();
  std::unordered_set<std::string> theExact;
  for (const Probe& p : theProbes)
    theExact.insert(p.key);
  constexpr int kRounds = 400;
  size_t theFound = 0;
  theStart = Clock::now();
  for (int r = 0; r < kRounds; ++r)
    for (const Probe& p : theProbes) {
      restCommands::Resolution theResult;
      theFound += restCommands::resolve(p.method, p.path, theResult);
    }
  const double theResolve = seconds(Clock::now() - theStart);
  size_t theHits = 0;
  theStart = Clock::now();
  for (int r = 0; r < kRounds; ++r)
    for (const Probe& p : theProbes)
      theHits += theExact.count(p.key);
  const double theLookup = seconds(Clock::now() - theStart);
  if (theFound != theHits)
    return 1;
  const double theCount = static_cast<double>(theProbes.size()) * kRounds;

  fmt::print("## REST route table and swagger document\n\n");
  fmt::print("| Measure | REST | Yardstick | Ratio |\n|---|---|---|---|\n");
  fmt::print("| resolves per second over all {} declared methods | {:.0f} | {:.0f} (exact-match "
             "hash lookup) | {:.2f} |\n",
             theProbes.size(), theCount / theResolve, theCount / theLookup, theResolve / theLookup);
  fmt::print("| swagger document, first ({} bytes, route tree built) | {:.1f} ms | {:.1f} ms "
             "(model printed as XML, {} bytes) | {:.2f} |\n",
             theSize, theCold * 1000, thePrint * 1000, thePrinted / kSwaggerRuns,
             theCold / thePrint);
  fmt::print("| swagger document, later runs | {:.1f} ms | {:.1f} ms | {:.2f} |\n", theWarm * 1000,
             thePrint * 1000, theWarm / thePrint);
  fmt::print("\nRatios are REST time over yardstick time (lower is better).\n");
  return 0;
}
