// restCommands: the REST route table of the gateway.
//
// Every REST call is one of the central server's XML commands. The table below says which
// command an HTTP method on a resource path means and which path segments become which
// command arguments. The declarations are constant data; on first use they are turned into a
// tree of path segments (compared without regard to ASCII case) that resolve() walks for
// every request and the API description walks to write the swagger document.
//
// Template segments: a literal text; {name} (the segment becomes argument "name", converted to
// an object reference text); {~name} (argument "name", value verbatim); {} (accepted, not
// passed). A command text is a bare name ("GetDNSZone") or a name with an argument list that
// renames the template's placeholders for this one method ("PlaceInFolder(objRefs:ref,
// folderRef)"); an empty entry drops its segment, a name with ":" is an element path inside
// the command ("dnsRecord:dnsZoneRef").
//
// Thread safety: the tree is built once under a process-wide lock and never changes after;
// resolve() and the read accessors may be called from any number of threads.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lattix/core/qfText.h"

namespace restCommands {

// One route declaration: the URL template (segments separated by "/", no leading or trailing
// "/") and the command text for each method, or null.
struct Declaration {
  const char* url;
  const char* get;
  const char* put;
  const char* post;
  const char* del;
};

inline constexpr size_t kDeclarationCount = 248;
extern const std::array<Declaration, kDeclarationCount> kDeclarations;

// The methods that map to commands, in the order their commands are added to a node. The
// values are the HTTP method codes of qfHTTP.
enum Method : int {
  method_get = 3,
  method_post = 5,
  method_put = 6,
  method_delete = 7,
};

// The command a method on a node stands for: the command name and the argument names that
// the placeholders of the path take, in template order ("" drops a value, "~name" passes it
// verbatim, "a:b" is an element path).
struct CommandEntry {
  std::string name;
  std::vector<std::string> arguments;
};

class Node {
public:
  using Children = std::map<std::string, std::unique_ptr<Node>, qfNoCaseLess>;

  // The key every placeholder form shares among a node's children.
  static constexpr std::string_view kPlaceholderKey = "{}";

  Node(std::string inPath, bool inPlaceholder)
      : itsPath(std::move(inPath)), itsPlaceholder(inPlaceholder) {}

  // "/dnsZones/{}/propertyDefinitions": the parent's path, "/" and this node's key.
  const std::string& path() const { return itsPath; }
  bool isPlaceholder() const { return itsPlaceholder; }
  // In case-insensitive key order.
  const Children& children() const { return itsChildren; }
  // Keyed by Method.
  const std::map<int, CommandEntry>& commands() const { return itsCommands; }
  // The last declaration that ended at this node, or null.
  const Declaration* declaration() const { return itsDeclaration; }

  const Node* child(std::string_view inKey) const;
  const CommandEntry* command(int inMethod) const;

private:
  friend class TreeBuilder;

  std::string itsPath;
  bool itsPlaceholder;
  Children itsChildren;
  std::map<int, CommandEntry> itsCommands;
  const Declaration* itsDeclaration = nullptr;
};

// Builds the tree from kDeclarations if that has not happened yet.
void ensureBuilt();
// The root of the tree (built on first call); its children are the top-level collections.
const Node& root();

// A resolved request: the command name and its arguments (argument name, possibly an element
// path with ":", to value text).
struct Resolution {
  std::string command;
  std::map<std::string, std::string> arguments;
  // The names among arguments whose values are only defaults of the command (a request's own
  // value stands); every other argument is bound to the path and names what it addresses.
  std::set<std::string> defaults;
};

// Resolves an HTTP method code (qfHTTP) and a REST path (the request path without the API
// prefix and the query, e.g. "dnsZones/12/dnsRecords") to a command. Returns false when no
// route matches, the matched node has no command for the method, the direct form
// "command/<name>" is used with DELETE, or a property-definition command is reached below a
// first segment that names no collection; outResolution is then left untouched.
bool resolve(int inMethod, std::string_view inPath, Resolution& outResolution);

} // namespace restCommands
