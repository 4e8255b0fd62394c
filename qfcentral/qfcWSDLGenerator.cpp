/*
 * Builds three renderings of the command table: a WSDL 1.1 document, an XHTML description for
 * people, and a binary model payload. selectCommands first checks every requested group name and
 * then filters the table case-insensitively. buildWSDL writes the definitions root, then the
 * schema through buildSchema, then the messages, port type, binding and service, each looping over
 * the same command list. The names X, XResponse, XSoapIn and XSoapOut are built the same way in
 * each part, so the references between parts line up. writeModel sends the full WSDL as an XML
 * token stream followed by the command list, and wsdlText renders the same document as indented
 * UTF-8 text.
 */
#include "qfcentral/qfcWSDLGenerator.h"

#include <sstream>

#include "lattix/core/qfException.h"
#include "lattix/datastruct/qfObjReference.h"
#include "lattix/netobjects/qfNetWriter.h"
#include "lattix/xml/qfWSDL.h"
#include "lattix/xml/qfXMLUtil.h"
#include "lattix/xml/qfXMLWriter.h"
#include "qfcentral/qfcCommandTable.h"
#include "qfcentral/qfcErrors.h"

namespace {

// Namespace URIs bound to the prefixes that definitions() declares on the root; every element name
// written below uses one of these prefixes.
constexpr char kSoapNamespace[] = "http://schemas.xmlsoap.org/wsdl/soap/";
constexpr char kSchemaNamespace[] = "http://www.w3.org/2001/XMLSchema";
constexpr char kSoap12Namespace[] = "http://schemas.xmlsoap.org/wsdl/soap12/";
constexpr char kHttpNamespace[] = "http://schemas.xmlsoap.org/wsdl/http/";
constexpr char kWsdlNamespace[] = "http://schemas.xmlsoap.org/wsdl/";

// A named string type; buildSchema writes each one as an s:simpleType restricting s:string, with
// its description as the documentation text.
struct SimpleType {
  const char* name;
  const char* description;
};
constexpr SimpleType kSimpleTypes[] = {
    {"HexStr", "Hexadecimal encoded string."},
    {"IPOrHostname", "IPv4/IPv6 address or legal host name."},
    {"IPAddress", "IPv4/IPv6 address."},
    {"DateTime", "Date and time, for example 2026-12-13 14:30:00."},
    {"ObjRef", "Object reference: {#type-#id}, {#type-name} or {-#id}."},
    {"ObjectType", "Object type name, for example DNSZone."},
};

// The commands of the selected groups.
std::vector<const qfcCommand*> selectCommands(const std::set<std::string>& inNamespaces) {
  // Every requested name is checked before any selection happens, so one unknown group fails the
  // whole call with qfcErr_unknownNamespace even when the other names match.
  for (const std::string& name : inNamespaces) {
    bool known = false;
    for (const qfcCommand& command : qfcCommands())
      known = known || qfEqualsNoCase(name, command.group);
    if (!known)
      throw qfException(qfcErr_unknownNamespace, kTextUnknownNamespace, 'n', name);
  }
  std::vector<const qfcCommand*> result;
  for (const qfcCommand& command : qfcCommands()) {
    // An empty set selects every command; otherwise a command is kept when any requested name
    // matches its group. The result keeps the order of qfcCommands().
    bool selected = inNamespaces.empty();
    for (const std::string& name : inNamespaces)
      selected = selected || qfEqualsNoCase(name, command.group);
    if (selected)
      result.push_back(&command);
  }
  return result;
}

// Appends one s:element for a declaration. An array refers to the type "ArrayOf" plus the item
// type, passed through qfcWsdlTypeName, which matches the ArrayOf types that buildSchema declares.
void addElement(pugi::xml_node ioSequence, const qfcDecl& inDecl, bool inOutput) {
  pugi::xml_node element = ioSequence.append_child("s:element");
  element.append_attribute("name") = inDecl.name.c_str();
  const std::string type = qfcWsdlTypeName(inDecl.array ? "ArrayOf" + inDecl.type : inDecl.type);
  element.append_attribute("type") = type.c_str();
  // Only required inputs get minOccurs 1. Outputs are always optional, so a reply may leave out
  // any of its fields.
  element.append_attribute("minOccurs") = (inDecl.required && !inOutput) ? "1" : "0";
  element.append_attribute("maxOccurs") = "1";
}

// Returns the inner sequence rather than the complexType, because callers only append elements to
// it.
pugi::xml_node complexType(pugi::xml_node ioSchema, const std::string& inName) {
  pugi::xml_node type = ioSchema.append_child("s:complexType");
  type.append_attribute("name") = inName.c_str();
  return type.append_child("s:sequence");
}

// Every array type the declarations use.
void collectArrays(std::string_view inDecls, std::set<std::string>& ioArrays) {
  // The set removes duplicates, so an array type that many declarations use is collected once; the
  // set also orders the names for the ArrayOf declarations.
  for (const qfcDecl& decl : qfcParseDecls(inDecls))
    if (decl.array)
      ioArrays.insert(decl.type);
}

// Writes the schema in a fixed order: simple types, structures, object types, ArrayOf types, then
// the command elements. A tns: type reference must find its complexType or simpleType before any
// element of the same name.
void buildSchema(pugi::xml_node ioSchema, const std::vector<const qfcCommand*>& inCommands) {
  for (const SimpleType& simple : kSimpleTypes) {
    pugi::xml_node type = ioSchema.append_child("s:simpleType");
    type.append_attribute("name") = simple.name;
    pugi::xml_node annotation = type.append_child("s:annotation");
    annotation.append_child("s:documentation").text() = simple.description;
    type.append_child("s:restriction").append_attribute("base") = "s:string";
  }

  // Property is seeded because every object type below adds a customProperties array of Property,
  // whatever the declarations say.
  std::set<std::string> arrays{"Property"};
  for (const qfcStructType& structure : qfcStructTypes()) {
    pugi::xml_node sequence = complexType(ioSchema, structure.name);
    // Structure fields are passed as outputs, so every one of them gets minOccurs 0.
    for (const qfcDecl& decl : qfcParseDecls(structure.fields))
      addElement(sequence, decl, true);
    collectArrays(structure.fields, arrays);
  }
  for (const qfcObjectSchema& schema : qfcObjectSchemas()) {
    // Each object type gets ref and name first, then its visible fields, then customProperties.
    // Fields that have field_hidden set are left out.
    pugi::xml_node sequence = complexType(ioSchema, qfcSchemaTypeName(schema.type));
    addElement(sequence, {"ref", "ObjRef", false, false}, true);
    addElement(sequence, {"name", "string", false, false}, true);
    for (const qfcField& field : schema.fields)
      if ((field.flags & field_hidden) == 0)
        addElement(sequence, {field.name, field.type, false, false}, true);
    addElement(sequence, {"customProperties", "Property", true, false}, true);
  }
  for (const qfcCommand* command : inCommands) {
    collectArrays(command->inputs, arrays);
    collectArrays(command->outputs, arrays);
  }
  // The ArrayOf types come after all structures. Each has one unbounded, optional item element
  // named by qfcArrayItemName.
  for (const std::string& item : arrays) {
    pugi::xml_node sequence = complexType(ioSchema, "ArrayOf" + item);
    pugi::xml_node element = sequence.append_child("s:element");
    element.append_attribute("name") = qfcArrayItemName(item).c_str();
    element.append_attribute("type") = qfcWsdlTypeName(item).c_str();
    element.append_attribute("minOccurs") = "0";
    element.append_attribute("maxOccurs") = "unbounded";
  }

  // The command "session" first, then the web service's other session commands: the input
  // element "session" must precede the "session" arguments nested in every other command,
  // since a type lookup finds the first declaration of a name.
  std::vector<const qfcCommand*> ordered;
  // Gives 0 to "session", 1 to gatewaySession commands and 2 to the rest. The three passes keep
  // table order within each rank, so "session" leads even if the table lists it later.
  auto rank = [](const qfcCommand* inCommand) {
    return std::string_view(inCommand->name) == "session" ? 0
           : inCommand->kind == qfcKind::gatewaySession   ? 1
                                                          : 2;
  };
  for (int pass = 0; pass < 3; ++pass)
    for (const qfcCommand* command : inCommands)
      if (rank(command) == pass)
        ordered.push_back(command);
  for (const qfcCommand* command : ordered) {
    for (int output = 0; output < 2; ++output) {
      pugi::xml_node element = ioSchema.append_child("s:element");
      // Pass 0 writes the input element, named after the command; pass 1 writes the output
      // element, the command name plus "Response".
      const std::string name = std::string(command->name) + (output ? "Response" : "");
      element.append_attribute("name") = name.c_str();
      pugi::xml_node sequence = element.append_child("s:complexType").append_child("s:sequence");
      for (const qfcDecl& decl : qfcParseDecls(output ? command->outputs : command->inputs))
        addElement(sequence, decl, output != 0);
      // A command that needs a session gets an extra optional "session" string input, except
      // gatewaySession commands, which do not get this extra element.
      if (!output && command->needsSession && command->kind != qfcKind::gatewaySession)
        addElement(sequence, {"session", "string", false, false}, false);
    }
  }
}

// Clears the document, then writes the XML declaration and the root. tns and targetNamespace share
// qfWSDL's namespace, so the "tns:" references resolve against the schema written into this same
// document.
pugi::xml_node definitions(pugi::xml_document& outDocument) {
  outDocument.reset();
  pugi::xml_node declaration = outDocument.append_child(pugi::node_declaration);
  declaration.append_attribute("version") = "1.0";
  declaration.append_attribute("encoding") = "utf-8";
  pugi::xml_node root = outDocument.append_child("wsdl:definitions");
  root.append_attribute("xmlns:soap") = kSoapNamespace;
  root.append_attribute("xmlns:s") = kSchemaNamespace;
  root.append_attribute("xmlns:soap12") = kSoap12Namespace;
  root.append_attribute("xmlns:http") = kHttpNamespace;
  root.append_attribute("xmlns:wsdl") = kWsdlNamespace;
  root.append_attribute("xmlns:tns") = qfWSDL::kTargetNamespace;
  root.append_attribute("targetNamespace") = qfWSDL::kTargetNamespace;
  return root;
}

} // namespace

namespace qfcWSDLGenerator {

void buildWSDL(pugi::xml_document& outDocument, const std::set<std::string>& inNamespaces,
               const std::string& inLocation) {
  // Selection runs first, so an unknown group throws before the document is reset.
  const std::vector<const qfcCommand*> commands = selectCommands(inNamespaces);
  pugi::xml_node root = definitions(outDocument);
  pugi::xml_node schema = root.append_child("wsdl:types").append_child("s:schema");
  schema.append_attribute("elementFormDefault") = "qualified";
  schema.append_attribute("targetNamespace") = qfWSDL::kTargetNamespace;
  buildSchema(schema, commands);

  // The port type, the binding and the port all share the name kServiceName + "Soap". The binding
  // refers to the port type, and the port refers to the binding, by that name with a "tns:"
  // prefix.
  const std::string portType = std::string(kServiceName) + "Soap";
  for (const qfcCommand* command : commands) {
    // Each command gets two messages. The single "parameters" part of each points at the input or
    // Response element that buildSchema wrote.
    for (int output = 0; output < 2; ++output) {
      pugi::xml_node message = root.append_child("wsdl:message");
      const std::string name = std::string(command->name) + (output ? "SoapOut" : "SoapIn");
      message.append_attribute("name") = name.c_str();
      pugi::xml_node part = message.append_child("wsdl:part");
      part.append_attribute("name") = "parameters";
      const std::string element = "tns:" + std::string(command->name) + (output ? "Response" : "");
      part.append_attribute("element") = element.c_str();
    }
  }
  pugi::xml_node ports = root.append_child("wsdl:portType");
  ports.append_attribute("name") = portType.c_str();
  for (const qfcCommand* command : commands) {
    pugi::xml_node operation = ports.append_child("wsdl:operation");
    operation.append_attribute("name") = command->name;
    operation.append_child("wsdl:documentation").text() = command->description;
    const std::string in = "tns:" + std::string(command->name) + "SoapIn";
    const std::string out = "tns:" + std::string(command->name) + "SoapOut";
    operation.append_child("wsdl:input").append_attribute("message") = in.c_str();
    operation.append_child("wsdl:output").append_attribute("message") = out.c_str();
  }
  pugi::xml_node binding = root.append_child("wsdl:binding");
  binding.append_attribute("name") = portType.c_str();
  binding.append_attribute("type") = ("tns:" + portType).c_str();
  pugi::xml_node soapBinding = binding.append_child("soap:binding");
  soapBinding.append_attribute("transport") = "http://schemas.xmlsoap.org/soap/http";
  // Document style with literal bodies: each message part is the schema element itself, not an
  // encoded RPC wrapper.
  soapBinding.append_attribute("style") = "document";
  for (const qfcCommand* command : commands) {
    pugi::xml_node operation = binding.append_child("wsdl:operation");
    operation.append_attribute("name") = command->name;
    pugi::xml_node soapOperation = operation.append_child("soap:operation");
    // Each soapAction is the target namespace, a slash and the command name.
    const std::string action = std::string(qfWSDL::kTargetNamespace) + "/" + command->name;
    soapOperation.append_attribute("soapAction") = action.c_str();
    soapOperation.append_attribute("style") = "document";
    operation.append_child("wsdl:input").append_child("soap:body").append_attribute("use") =
        "literal";
    operation.append_child("wsdl:output").append_child("soap:body").append_attribute("use") =
        "literal";
  }
  pugi::xml_node service = root.append_child("wsdl:service");
  service.append_attribute("name") = kServiceName;
  pugi::xml_node port = service.append_child("wsdl:port");
  port.append_attribute("name") = portType.c_str();
  port.append_attribute("binding") = ("tns:" + portType).c_str();
  port.append_child("soap:address").append_attribute("location") = inLocation.c_str();
}

// Writes a linked index of commands, then for each command a heading whose id matches its "#name"
// link, the description, a line with its namespace and session need, and tables of arguments and
// reply. A list that is empty reads "None."
void buildDescription(pugi::xml_document& outDocument, const std::set<std::string>& inNamespaces) {
  const std::vector<const qfcCommand*> commands = selectCommands(inNamespaces);
  outDocument.reset();
  pugi::xml_node html = outDocument.append_child("html");
  html.append_attribute("xmlns") = "http://www.w3.org/1999/xhtml";
  html.append_child("head").append_child("title").text() = "Central server commands";
  pugi::xml_node body = html.append_child("body");
  body.append_child("h1").text() = "Central server commands";
  pugi::xml_node index = body.append_child("ul");
  for (const qfcCommand* command : commands) {
    pugi::xml_node link = index.append_child("li").append_child("a");
    link.append_attribute("href") = ("#" + std::string(command->name)).c_str();
    link.text() = command->name;
  }
  for (const qfcCommand* command : commands) {
    pugi::xml_node heading = body.append_child("h2");
    heading.append_attribute("id") = command->name;
    heading.text() = command->name;
    body.append_child("p").text() = command->description;
    pugi::xml_node facts = body.append_child("p");
    facts.text() = (std::string("Namespace: ") + command->group +
                    (command->needsSession ? "; needs a session." : "; needs no session."))
                       .c_str();
    for (int output = 0; output < 2; ++output) {
      const std::vector<qfcDecl> decls = qfcParseDecls(output ? command->outputs : command->inputs);
      body.append_child("h3").text() = output ? "Reply" : "Arguments";
      if (decls.empty()) {
        body.append_child("p").text() = "None.";
        continue;
      }
      pugi::xml_node table = body.append_child("table");
      pugi::xml_node head = table.append_child("tr");
      for (const char* title : {"Name", "Type", "Required"})
        head.append_child("th").text() = title;
      for (const qfcDecl& decl : decls) {
        pugi::xml_node row = table.append_child("tr");
        row.append_child("td").text() = decl.name.c_str();
        row.append_child("td").text() = (decl.type + (decl.array ? "[]" : "")).c_str();
        // Reply rows always say "no", in line with the WSDL, where outputs have minOccurs 0.
        row.append_child("td").text() = decl.required && !output ? "yes" : "no";
      }
    }
  }
}

// Calls buildWSDL with an empty set, so every command is included, with the default location.
void writeModel(qfNetWriter& ioWriter) {
  pugi::xml_document document;
  buildWSDL(document, {});
  {
    // The XML writer lives only in this inner block, so its lifetime ends after endDocument and
    // before the command list is written on ioWriter directly.
    qfXMLNetWriter writer(ioWriter);
    qfXMLUtil::writeXMLChildren(document, writer);
    writer.endDocument();
  }
  const std::vector<qfcCommand>& commands = qfcCommands();
  // A count followed by a name and description for each command, in table order.
  ioWriter.putUInt32(static_cast<uint32_t>(commands.size()));
  for (const qfcCommand& command : commands) {
    ioWriter.putString(command.name);
    ioWriter.putString(command.description);
  }
  // A trailing zero count ends the payload; the model round-trip expects the reader to be fully
  // used up after it.
  ioWriter.putUInt32(0);
}

// The same all-command WSDL with the default location, indented by two spaces and encoded as
// UTF-8.
std::string wsdlText() {
  pugi::xml_document document;
  buildWSDL(document, {});
  std::ostringstream text;
  document.save(text, "  ", pugi::format_default, pugi::encoding_utf8);
  return text.str();
}

} // namespace qfcWSDLGenerator
