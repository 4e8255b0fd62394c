// The generated descriptions agree with the command table and read back into qfWSDL.
#include <gtest/gtest.h>

#include <map>

#include "lattix/core/qfException.h"
#include "lattix/datastruct/qfObjReference.h"
#include "lattix/netobjects/qfNetWriter.h"
#include "lattix/xml/qfWSDL.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfcentral/qfcCommandTable.h"
#include "qfcentral/qfcErrors.h"
#include "qfcentral/qfcWSDLGenerator.h"

namespace {

// Lowercases ASCII text, so the name lookup is checked with a different case from the table's.
std::string lowered(std::string inText) {
  for (char& c : inText)
    c = qfLowerAscii(c);
  return inText;
}

// Reads writeModel's payload back into qfWSDL. The reader must be used up, there must be one
// command per table entry, each lowercased name must map to its exact name, and every declared
// input must appear.
TEST(WSDLGeneratorTest, ModelReadsBackWithEveryCommand) {
  qfDynamicNetWriter writer;
  qfcWSDLGenerator::writeModel(writer);
  qfNetReader reader(writer.data(), writer.count());
  qfWSDL model;
  model.readFrom(reader);
  EXPECT_TRUE(reader.isFullyConsumed());
  EXPECT_EQ(model.commands().size(), qfcCommands().size());
  for (const qfcCommand& command : qfcCommands()) {
    std::string canonical;
    EXPECT_TRUE(model.canonicalName(lowered(command.name), canonical)) << command.name;
    EXPECT_EQ(canonical, command.name);
    ASSERT_TRUE(model.inputDeclaration(command.name)) << command.name;
    ASSERT_TRUE(model.outputDeclaration(command.name)) << command.name;
    qfWSDL::ChildDeclarations children;
    EXPECT_EQ(model.elementType(model.inputDeclaration(command.name), children),
              qfWSDL::type_structure);
    for (const qfcDecl& decl : qfcParseDecls(command.inputs))
      EXPECT_TRUE(children.count(decl.name)) << command.name << " " << decl.name;
    // A command whose inputs declare "session:" itself also gets exactly one session child, so the
    // generator adds no second one.
    const bool declared = std::string_view(command.inputs).find("session:") != std::string::npos;
    EXPECT_EQ(children.count("session"),
              (command.needsSession && command.kind != qfcKind::gatewaySession) || declared ? 1u
                                                                                            : 0u)
        << command.name;
  }
}

// Walks the whole schema. Every tns: type must resolve through lookUpType to a complexType or
// simpleType, never to an element of the same name, which is why buildSchema writes the
// declarations before the command elements.
TEST(WSDLGeneratorTest, EveryTypeNameFindsItsNamedDeclaration) {
  qfDynamicNetWriter writer;
  qfcWSDLGenerator::writeModel(writer);
  qfNetReader reader(writer.data(), writer.count());
  qfWSDL model;
  model.readFrom(reader);
  size_t checked = 0;
  qfXMLUtil::walkTree(
      model.schema(),
      [&](pugi::xml_node inNode) {
        const std::string type = inNode.attribute("type").value();
        if (type.rfind("tns:", 0) == 0) {
          const pugi::xml_node decl = model.lookUpType(type, false);
          EXPECT_TRUE(decl && (std::string(decl.name()) == "s:complexType" ||
                               std::string(decl.name()) == "s:simpleType"))
              << type << " is declared by " << decl.name();
          ++checked;
        }
        return true;
      },
      [](pugi::xml_node) {});
  // The floor keeps the walk from passing without checking anything.
  EXPECT_GT(checked, 300u);
  // Arrays read as arrays, object references as strings.
  qfWSDL::ChildDeclarations children;
  model.elementType(model.outputDeclaration("GetDNSZones"), children);
  qfWSDL::ChildDeclarations items;
  EXPECT_EQ(model.elementType(children.at("dnsZones"), items), qfWSDL::type_array);
  ASSERT_TRUE(items.count("dnsZone"));
  qfWSDL::ChildDeclarations fields;
  EXPECT_EQ(model.elementType(items.at("dnsZone"), fields), qfWSDL::type_structure);
  EXPECT_EQ(std::string(fields.at("ref").attribute("type").value()), "tns:ObjRef");
  EXPECT_EQ(std::string(fields.at("customProperties").attribute("type").value()),
            "tns:ArrayOfProperty");
}

// Counts the name of every schema child other than an s:element; each name must be declared
// exactly once.
TEST(WSDLGeneratorTest, TypeNamesAreUniqueAndArraysNameTheirItemsAsRepliesDo) {
  pugi::xml_document document;
  qfcWSDLGenerator::buildWSDL(document, {});
  std::map<std::string, int> declared;
  for (pugi::xml_node type :
       document.child("wsdl:definitions").child("wsdl:types").child("s:schema"))
    if (std::string_view(type.name()) != "s:element")
      ++declared[type.attribute("name").value()];
  for (const auto& [name, count] : declared)
    EXPECT_EQ(count, 1) << name << " is declared " << count << " times";

  // Every list command's array names its items as its replies do (the collection's item
  // name), and the item type is a structure with the object's reference.
  qfDynamicNetWriter writer;
  qfcWSDLGenerator::writeModel(writer);
  qfNetReader reader(writer.data(), writer.count());
  qfWSDL model;
  model.readFrom(reader);
  // For each list command, the reply must hold the collection as an array whose item, named by
  // qfcItemName, is a structure carrying ref.
  for (const qfcCommand& command : qfcCommands()) {
    if (command.kind != qfcKind::list)
      continue;
    qfWSDL::ChildDeclarations children;
    model.elementType(model.outputDeclaration(command.name), children);
    const std::string collection(kObjectType[command.objType][col_collection]);
    ASSERT_TRUE(children.count(collection)) << command.name;
    qfWSDL::ChildDeclarations items;
    EXPECT_EQ(model.elementType(children.at(collection), items), qfWSDL::type_array)
        << command.name;
    ASSERT_TRUE(items.count(qfcItemName(command.objType))) << command.name;
    qfWSDL::ChildDeclarations fields;
    EXPECT_EQ(model.elementType(items.at(qfcItemName(command.objType)), fields),
              qfWSDL::type_structure)
        << command.name;
    EXPECT_TRUE(fields.count("ref")) << command.name;
  }
}

TEST(WSDLGeneratorTest, NamespacesSelectCommands) {
  pugi::xml_document document;
  // "DNS" against the group "dns" shows that selection ignores case; every operation left must
  // belong to that group.
  qfcWSDLGenerator::buildWSDL(document, {"DNS"});
  size_t operations = 0;
  for (pugi::xml_node operation :
       document.child("wsdl:definitions").child("wsdl:portType").children("wsdl:operation")) {
    EXPECT_EQ(std::string(qfcFindCommand(operation.attribute("name").value())->group), "dns");
    ++operations;
  }
  EXPECT_GT(operations, 20u);
  try {
    // One unknown name throws even alongside a valid one.
    qfcWSDLGenerator::buildDescription(document, {"dns", "nonsense"});
    ADD_FAILURE() << "an unknown namespace was accepted";
  } catch (const qfException& e) {
    EXPECT_EQ(e.errorMessage().errorValue(), qfcErr_unknownNamespace);
  }
  qfcWSDLGenerator::buildDescription(document, {});
  size_t headings = 0;
  for (pugi::xml_node heading : document.child("html").child("body").children("h2")) {
    EXPECT_TRUE(qfcFindCommand(heading.text().get()));
    ++headings;
  }
  // With an empty set the description has one h2 heading per command in the table.
  EXPECT_EQ(headings, qfcCommands().size());
}

} // namespace
