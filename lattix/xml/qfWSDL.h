// qfWSDL: the central server's command description (a WSDL 1.1 document) and the questions
// the gateway asks of it: the canonical spelling of a command name, a command's input and
// output declarations, the kind of value a declaration describes and its child declarations.
//
// The schema declares, for every command X, an input element X and an output element
// X + "Response". Prefixes are fixed by convention: "wsdl:" for WSDL elements, "s:" for XML
// Schema elements and built-in types, "tns:" for the service's own types, "soap:" for the
// SOAP binding.
//
// Life cycle: built empty (a skeleton document with the four simple types of the service),
// filled once by readFrom, then only read. Readers share it as std::shared_ptr<const qfWSDL>
// and need no lock; a newer description replaces the whole instance. Declarations handed out
// are pugixml handles into the owned document and stay valid while the instance lives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "lattix/core/qfText.h"

class qfNetReader;
class qfNetWriter;

class qfWSDL {
public:
  // Kinds of value a declaration describes. The values are bit flags; other tables store
  // them.
  enum TypeCode : uint32_t {
    type_unknown = 0,
    type_string = 1,
    type_hexString = 2,
    type_ipOrHostname = 4,
    type_ipAddress = 8,
    type_int = 16,
    type_uint = 32,
    type_boolean = 64,
    type_dateTime = 128,
    type_array = 512, // a sequence with one repeating child
    type_structure = 1024,
  };

  // Command names compare without regard to ASCII case.
  using NoCaseLess = qfNoCaseLess;

  struct Command {
    std::string itsName;
    std::string itsSecondText; // the text the central server sends with the name
    pugi::xml_node itsInput;   // the declaration of "tns:" + name, or null
    pugi::xml_node itsOutput;  // the declaration of "tns:" + name + "Response", or null
  };

  // Child element name to its declaration.
  using ChildDeclarations = std::map<std::string, pugi::xml_node, std::less<>>;
  using TypeLookup = std::map<std::string, pugi::xml_node, std::less<>>;
  using Commands = std::map<std::string, Command, std::less<>>;
  using CommandNames = std::set<std::string, NoCaseLess>;

  // The service's target namespace: targetNamespace of "wsdl:definitions" and "s:schema",
  // xmlns:tns, and the xmlns of SOAP body elements.
  static constexpr const char kTargetNamespace[] = "urn:quillfen:central";

  // The empty model: the skeleton document with the simple types HexStr, IPOrHostname,
  // IPAddress and DateTime and their descriptions.
  qfWSDL();
  qfWSDL(const qfWSDL&) = delete;
  qfWSDL& operator=(const qfWSDL&) = delete;
  ~qfWSDL();

  // Reads the payload of the central server's WSDL-instance reply: the document as an XML
  // token stream, a 32-bit command count N, N records (name, second text) and a 32-bit
  // trailer that is ignored. The whole of the previous content (the skeleton too) is
  // replaced. Truncated input throws the reader's std::out_of_range, a stream nested too
  // deeply qfException 2049; either way the model keeps its previous content.
  void readFrom(qfNetReader& ioReader);
  // Writes the model in the form readFrom reads (the trailer is 0).
  void writeTo(qfNetWriter& ioWriter) const;

  // Registers a command with its input "tns:" + name and output "tns:" + name + "Response"
  // (null when the schema lacks them). A name already present (exactly) keeps its entry; a
  // name equal to a known one ignoring case is not added to the names a second time. Both
  // cases are reported as failed invariants.
  void addCommand(const std::string& inName, const std::string& inSecondText);

  // Appends an "s:simpleType" (to the schema, or to inParentElem) with an "s:restriction"
  // based on the type name of inBaseCode. A non-empty name is set, registered as "tns:" +
  // name (an existing registration remains) and gets the description. Returns the new
  // declaration.
  pugi::xml_node addSimpleType(const std::string& inName, TypeCode inBaseCode,
                               std::string inDescription, pugi::xml_node inParentElem = {});

  // The command's declarations, looked up by the exact name; null when unknown.
  pugi::xml_node inputDeclaration(std::string_view inCommandName) const;
  pugi::xml_node outputDeclaration(std::string_view inCommandName) const;
  // The stored spelling of a command name given in any ASCII case.
  bool canonicalName(std::string_view inName, std::string& outName) const;

  // The declaration registered for "tns:" + inName (inAddPrefix) or for inName, which must
  // then begin with "tns:"; null when none.
  pugi::xml_node lookUpType(std::string_view inName, bool inAddPrefix) const;
  // The declaration registered under exactly inQualifiedName; null when none.
  pugi::xml_node lookUpExact(std::string_view inQualifiedName) const;

  // The kind of value inDecl describes, and (cleared first) the declarations of its
  // children by name. Arrays and structures fill the map; simple types leave it empty.
  TypeCode elementType(pugi::xml_node inDecl, ChildDeclarations& outChildDecls) const;

  // The name of a simple type code ("s:int" for type_int); empty for any other code.
  static std::string_view typeName(uint32_t inCode);
  // The code of a simple type name, ASCII case ignored ("s:INT" is type_int); type_unknown
  // when the name is not one of the simple types.
  static TypeCode simpleTypeCode(std::string_view inName);

  // The description kept with a declaration (the skeleton's simple types); empty if none.
  std::string_view description(pugi::xml_node inDecl) const;

  const pugi::xml_document& document() const { return *itsDocument; }
  pugi::xml_node definitions() const { return itsWSDLDefinitions; }
  pugi::xml_node schema() const { return itsWSDLTypes; }
  const TypeLookup& typeLookup() const { return itsWSDLTypeLookup; }
  const Commands& commands() const { return itsWSDLCommands; }
  const CommandNames& commandNames() const { return itsWSDLCommandNames; }

private:
  struct NoSkeleton {};
  explicit qfWSDL(NoSkeleton);

  void registerTypes();
  void swapContent(qfWSDL& ioOther) noexcept;

  // Held by pointer so that node handles stay valid when contents are swapped.
  std::unique_ptr<pugi::xml_document> itsDocument;
  pugi::xml_node itsWSDLDefinitions;
  pugi::xml_node itsWSDLTypes;
  TypeLookup itsWSDLTypeLookup;
  Commands itsWSDLCommands;
  CommandNames itsWSDLCommandNames;
  std::map<pugi::xml_node, std::string> itsDescriptions;
};
