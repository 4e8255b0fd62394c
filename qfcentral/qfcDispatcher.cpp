/*
 * Executes one XML command request against the object store and builds its XML reply, or, for
 * download commands, a file body with HTTP-style headers. commandOf finds the single command
 * element and looks it up in the command table. An Execution then checks the request's arguments
 * against the command's declared inputs, and run() dispatches on the command's kind to handlers
 * that list, read, add, change or remove objects, item sets, custom property definitions, access
 * entries, folders and links, recording each change in the history. The free helpers parse
 * filters, order values and normalize simple-typed text for those handlers. qfcDispatcher::execute
 * holds the store lock and a transaction around run() and commits only when run() returns, while
 * executeContent runs content() under the lock alone.
 */
#include "qfcentral/qfcDispatcher.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

#include "lattix/core/qfException.h"
#include "lattix/core/qfText.h"
#include "lattix/datastruct/qfObjReference.h"
#include "lattix/util/qfIPv6.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfcentral/qfcAddress.h"
#include "qfcentral/qfcCommandTable.h"
#include "qfcentral/qfcErrors.h"
#include "qfcentral/qfcObjectTypes.h"
#include "qfcentral/qfcPassword.h"
#include "qfcentral/qfcReports.h"
#include "qfcentral/qfcStore.h"

namespace {

using Object = qfcStore::Object;

// Throws the invalid-argument error with the offending value and the argument's name. Being
// [[noreturn]], it can end a branch in a function that returns a value, as in checkSimple, with no
// return after it.
[[noreturn]] void invalid(const std::string& inName, const std::string& inValue) {
  throw qfException(qfcErr_invalidArgument, kTextInvalidValue, 'v', inValue, 'a', inName);
}

// Maps a type index to its name column in kObjectType; indexes outside 0 .. kObjectTypeCount-1,
// such as -1, give "Unknown" instead of reading past the table.
std::string typeNameOf(int inType) {
  if (inType < 0 || inType >= kObjectTypeCount)
    return "Unknown";
  return std::string(kObjectType[inType][col_typeName]);
}

// Builds the internal reference form that resolve reads back by id: type 3 and id 42 give
// "{#3-#42}".
std::string refText(int inType, int64_t inId) {
  return "{#" + std::to_string(inType) + "-#" + std::to_string(inId) + "}";
}

// Only element children count; text, comments and other node kinds are ignored. This is how a
// structured value is told apart from plain text where a simple value is expected.
bool hasElementChild(pugi::xml_node inNode) {
  for (pugi::xml_node child = inNode.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_element)
      return true;
  return false;
}

// Checks the text of a simple-typed value; returns the stored form.
std::string checkSimple(const std::string& inName, const std::string& inType,
                        const std::string& inValue) {
  // A uint must be digits only, at most 10 of them, and no more than 0xFFFFFFFF. The length test
  // runs before std::stoull, so stoull never sees a number too long for it. For example,
  // "4294967296" has 10 digits but is one too large, so it is rejected.
  if (inType == "uint") {
    if (!qfIsDigits(inValue) || inValue.size() > 10 || std::stoull(inValue) > 0xFFFFFFFFull)
      invalid(inName, inValue);
  } else if (inType == "int") {
    // A leading sign is dropped only for the digit and length test, while std::stoll parses the
    // full text with its sign. The accepted span is -2147483648 .. 2147483647, so "+2147483648" is
    // rejected.
    std::string_view digits = inValue;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+'))
      digits.remove_prefix(1);
    if (!qfIsDigits(digits) || digits.size() > 10 || std::stoll(inValue) > 0x7FFFFFFFll ||
        std::stoll(inValue) < -0x80000000ll)
      invalid(inName, inValue);
  } else if (inType == "boolean") {
    // Accepts these words and the ones below without regard to case, and stores the result as
    // "true" or "false" only. For example, "Yes" becomes "true", and anything else, such as "on",
    // is invalid.
    for (const char* yes : {"1", "true", "t", "yes", "y"})
      if (qfEqualsNoCase(inValue, yes))
        return "true";
    for (const char* no : {"0", "false", "f", "no", "n"})
      if (qfEqualsNoCase(inValue, no))
        return "false";
    invalid(inName, inValue);
  } else if (inType == "IPAddress") {
    // The parsed address replaces the given text with qfIPv6::toText's form, so two spellings of
    // one address are stored alike.
    qfIPv6 address;
    if (!address.parse(inValue))
      invalid(inName, inValue);
    return address.toText();
  } else if (inType == "IPOrHostname") {
    qfIPv6 address;
    if (address.parse(inValue))
      return address.toText();
    if (inValue.empty() || inValue.size() > 253 ||
        !std::all_of(inValue.begin(), inValue.end(), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
        }))
      invalid(inName, inValue);
  } else if (inType == "DateTime") {
    // YYYY-MM-DD with an optional time.
    if (inValue.size() < 10 || !qfIsDigits(inValue.substr(0, 4)) || inValue[4] != '-' ||
        !qfIsDigits(inValue.substr(5, 2)) || inValue[7] != '-' || !qfIsDigits(inValue.substr(8, 2)))
      invalid(inName, inValue);
  }
  // Types not named above, string among them, and the int, uint, host name and DateTime cases all
  // return the text as given.
  return inValue;
}

// A parsed filter: terms that must all hold.
struct FilterTerm {
  // An empty field makes the term apply to the object's name (see valueOf in list) or, in history,
  // to the entry's text and object name.
  std::string field;
  std::string op; // "" means: the name contains the value
  std::string value;
};

// Splits the filter into words at whitespace outside double quotes. Quotes are dropped but still
// mark a word as present, so "" yields an empty word. Words equal to "and" (any case) are skipped,
// so every remaining term must hold. For example, name^=web "descr=big box" gives the terms name
// ^= web and descr = big box. An unbalanced quote throws the invalid-filter error.
std::vector<FilterTerm> parseFilter(const std::string& inFilter) {
  std::vector<std::string> words;
  std::string current;
  // any records that the current word exists even when it is empty, which is what lets "" produce
  // a term.
  bool quoted = false, any = false;
  for (char c : inFilter) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && std::isspace(static_cast<unsigned char>(c))) {
      if (any)
        words.push_back(current);
      current.clear();
      any = false;
    } else {
      current += c;
      any = true;
    }
  }
  if (quoted)
    throw qfException(qfcErr_invalidArgument, kTextInvalidFilter, 'f', inFilter);
  if (any)
    words.push_back(current);
  std::vector<FilterTerm> terms;
  // The operator that starts earliest in the word wins. At an equal position a two-character
  // operator beats a one-character one, which is why they are listed first. "a<=5" splits as a,
  // <=, 5. In "x=a!=b", "=" at 1 beats "!=" at 3, giving field x and value "a!=b".
  static const char* const kOps[] = {"!=", "^=", "$=", "*=", "<=", ">=", "=", "<", ">"};
  for (const std::string& word : words) {
    if (qfEqualsNoCase(word, "and"))
      continue;
    FilterTerm term;
    size_t best = std::string::npos;
    std::string bestOp;
    for (const char* op : kOps) {
      const size_t at = word.find(op);
      // The second clause lets a two-character operator replace a one-character one found at the
      // same position. It never works the other way, because bestOp.size() is then 2.
      if (at != std::string::npos && (at < best || (at == best && bestOp.size() < 2))) {
        best = at;
        bestOp = op;
      }
    }
    // A word with no operator keeps its field and op empty, so it is a "name contains" test on the
    // whole word.
    if (best == std::string::npos) {
      term.value = word;
    } else {
      // An operator at the very start leaves no field name, as in "=foo", and is rejected.
      if (best == 0)
        throw qfException(qfcErr_invalidArgument, kTextInvalidFilter, 'f', inFilter);
      term.field = word.substr(0, best);
      term.op = bestOp;
      term.value = word.substr(best + bestOp.size());
    }
    terms.push_back(std::move(term));
  }
  return terms;
}

// Orders two values: addresses by address, numbers by number, the rest ignoring case.
int compareValues(const std::string& inLeft, const std::string& inRight) {
  qfIPv6 a, b;
  if (!inLeft.empty() && !inRight.empty() && a.parse(inLeft) && b.parse(inRight))
    return a < b ? -1 : (b < a ? 1 : 0);
  const std::string_view left = std::string_view(inLeft).substr(0, inLeft.find('/'));
  const std::string_view right = std::string_view(inRight).substr(0, inRight.find('/'));
  if (left != inLeft || right != inRight) {
    if (a.parse(left) && b.parse(right) && a != b)
      return a < b ? -1 : 1;
  }
  // The 18-digit cap keeps std::stoll from overflowing. Longer digit strings are compared as text.
  if (qfIsDigits(inLeft) && qfIsDigits(inRight) && inLeft.size() <= 18 && inRight.size() <= 18) {
    const long long x = std::stoll(inLeft), y = std::stoll(inRight);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  const std::string x = qfLowerAsciiText(inLeft), y = qfLowerAsciiText(inRight);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// The string operators compare lowercased copies of both sides, so "WEB" matches "*=web". An empty
// wanted value matches every value under "" and "*=".
bool matches(const FilterTerm& inTerm, const std::string& inValue) {
  const std::string value = qfLowerAsciiText(inValue), wanted = qfLowerAsciiText(inTerm.value);
  if (inTerm.op.empty() || inTerm.op == "*=")
    return value.find(wanted) != std::string::npos;
  if (inTerm.op == "=")
    return value == wanted;
  if (inTerm.op == "!=")
    return value != wanted;
  if (inTerm.op == "^=")
    return value.compare(0, wanted.size(), wanted) == 0;
  if (inTerm.op == "$=")
    return value.size() >= wanted.size() &&
           value.compare(value.size() - wanted.size(), wanted.size(), wanted) == 0;
  // The ordering operators use compareValues on the original values, so addresses and numbers
  // compare by value, not as text.
  const int order = compareValues(inValue, inTerm.value);
  if (inTerm.op == "<")
    return order < 0;
  if (inTerm.op == ">")
    return order > 0;
  if (inTerm.op == "<=")
    return order <= 0;
  // Only ">=" is left here, since parseFilter yields no other operator.
  return order >= 0;
}

// One command's run: its arguments, the session and the store.
class Execution {
public:
  // Checks the command element against the command's declared inputs. It maps each declaration by
  // name, then records each element child as an argument. Names that are not declared, names given
  // twice, and nested elements under a non-array simple-typed input are rejected, and so are
  // missing required inputs. qfcDispatcher::execute builds the Execution before it takes the store
  // lock, so these errors are raised before the store is used. Values are not checked here; text()
  // normalizes them when a handler reads them.
  Execution(qfcStore& ioStore, qfcServerContext* inContext, const qfcCommand& inCommand,
            pugi::xml_node inElement, const qfcSession& inSession)
      : itsStore(ioStore), itsContext(inContext), itsCommand(inCommand), itsSession(inSession) {
    for (qfcDecl& decl : qfcParseDecls(inCommand.inputs))
      itsDecls.emplace(decl.name, std::move(decl));
    for (pugi::xml_node child = inElement.first_child(); child; child = child.next_sibling()) {
      if (child.type() != pugi::node_element)
        continue;
      const std::string name = child.name();
      // A "session" child is skipped without needing a declaration, so it never reaches itsArgs.
      if (name == "session")
        continue;
      auto decl = itsDecls.find(name);
      if (decl == itsDecls.end())
        throw qfException(qfcErr_invalidArgument, "Unknown argument \"$a\" for \"$c\".", 'a', name,
                          'c', inCommand.name);
      if (!itsArgs.emplace(name, child).second)
        throw qfException(qfcErr_invalidArgument, "Argument \"$a\" given twice.", 'a', name);
      // Arrays and structured inputs may nest. A simple value such as <limit><x/></limit> is
      // refused with the value "(structure)".
      if (!decl->second.array && qfcIsSimpleType(decl->second.type) && hasElementChild(child))
        invalid(name, "(structure)");
    }
    for (const auto& [name, decl] : itsDecls)
      if (decl.required && itsArgs.find(name) == itsArgs.end())
        throw qfException(qfcErr_invalidArgument, kTextMissingArgument, 'a', name, 'c',
                          inCommand.name);
  }

  void run(pugi::xml_node outReply);
  void content(qfcDispatcher::Headers& outHeaders, std::string& outContent);

private:
  // ---- Arguments ----
  bool has(const std::string& inName) const { return itsArgs.count(inName) != 0; }
  // An absent argument yields a null pugixml node, which callers pass on as "no value".
  pugi::xml_node arg(const std::string& inName) const {
    auto found = itsArgs.find(inName);
    return found == itsArgs.end() ? pugi::xml_node() : found->second;
  }
  // Reads the argument's text and normalizes it through checkSimple when its declared type is
  // simple. ObjRef and ObjectType are excluded, because refArg/resolve and objTypeArg read those.
  // An absent argument returns inDefault without any check.
  std::string text(const std::string& inName, const std::string& inDefault = "") const {
    pugi::xml_node node = arg(inName);
    if (!node)
      return inDefault;
    std::string value = qfXMLUtil::childText(node, "");
    auto decl = itsDecls.find(inName);
    if (decl != itsDecls.end() && qfcIsSimpleType(decl->second.type) &&
        decl->second.type != "ObjRef" && decl->second.type != "ObjectType")
      value = checkSimple(inName, decl->second.type, value);
    return value;
  }
  // An empty or absent value gives inDefault. Otherwise std::stoul parses the checked text, and
  // its std::invalid_argument or std::out_of_range is turned into an invalid-argument error by
  // qfcDispatcher::execute.
  uint32_t number(const std::string& inName, uint32_t inDefault) const {
    const std::string value = text(inName);
    return value.empty() ? inDefault : static_cast<uint32_t>(std::stoul(value));
  }
  bool flag(const std::string& inName, bool inDefault) const {
    const std::string value = text(inName);
    return value.empty() ? inDefault : value == "true";
  }

  // ---- References ----
  Object resolve(const std::string& inText, int inType, const std::string& inArgName,
                 bool inMaterialize = false);
  // An absent argument gives empty text, which resolve reports as a missing argument of this
  // command.
  Object refArg(const std::string& inName, int inType, bool inMaterialize = false) {
    return resolve(qfXMLUtil::childText(arg(inName), ""), inType, inName, inMaterialize);
  }
  // Every element child of the array argument is resolved with the same expected type, and
  // non-element children are skipped. An absent array gives an empty vector. Each entry is
  // resolved before the vector is returned, so one bad reference fails the whole call.
  std::vector<Object> refArray(const std::string& inName, int inType) {
    std::vector<Object> result;
    for (pugi::xml_node item : arg(inName).children())
      if (item.type() == pugi::node_element)
        result.push_back(resolve(qfXMLUtil::childText(item, ""), inType, inName));
    return result;
  }
  // Accepts a type name or a collection name, trying the type name first. The type must also have
  // a schema, so callers may dereference qfcFindSchema for it.
  int objTypeArg(const std::string& inName) {
    const std::string value = qfXMLUtil::childText(arg(inName), "");
    std::optional<int> type = qfObjReference::findTypeOfTypeName(value);
    if (!type)
      type = qfObjReference::findTypeOfCollection(value);
    if (!type || !qfcFindSchema(*type))
      invalid(inName, value);
    return *type;
  }
  // The first reference argument of the command: the owner of items, flags ...
  Object ownerArg() {
    // Declarations are parsed again because itsDecls is ordered by name, which loses the order the
    // inputs are declared in. If no non-array ObjRef input exists, a default-constructed Object is
    // returned.
    for (const qfcDecl& decl : qfcParseDecls(itsCommand.inputs))
      if (decl.type == "ObjRef" && !decl.array)
        return refArg(decl.name, itsCommand.objType);
    return Object{};
  }

  // ---- Output ----
  std::string fieldOutput(const qfcField& inField, const std::string& inValue);
  void writeObject(pugi::xml_node ioParent, const Object& inObject, const std::string& inElement);
  // Appends the "<CommandName>Response" element that handlers fill. If a handler adds none,
  // execute adds an empty one.
  pugi::xml_node reply(pugi::xml_node outReply) {
    return outReply.append_child((std::string(itsCommand.name) + "Response").c_str());
  }

  // ---- Changes ----
  void record(const Object& inObject, const char* inAction, const std::string& inText) {
    itsStore.addHistory(inObject.id, inObject.type, inObject.name, itsSession.userName, inAction,
                        inText);
  }
  int64_t addObject(int inType, pugi::xml_node inStruct);
  void applyField(Object& ioObject, const qfcObjectSchema& inSchema, const std::string& inName,
                  const std::string& inValue, bool inAdding);
  void checkUnique(const Object& inObject);
  void placeRange(Object& ioRange);
  int64_t innermostRange(const qfIPv6& inFrom, const qfIPv6& inTo, int64_t inExclude);
  void removeObject(const Object& inObject);
  std::string itemKeyCategory(const std::string& inCategory);
  std::string itemXml(pugi::xml_node inItem, const qfcStructType& inType, std::string& outKey);

  // ---- Kinds ----
  void list(pugi::xml_node outReply);
  void relatedRecords(pugi::xml_node outReply);
  void history(pugi::xml_node outReply);
  void items(pugi::xml_node outReply);
  void inheritedOptions(pugi::xml_node outReply);
  void addressKinds(pugi::xml_node outReply);
  void nextFreeReservationAddress(pugi::xml_node outReply);

  // The reference members must outlive the Execution. The command comes from the command table,
  // and execute passes either the caller's session or its static anonymous session.
  qfcStore& itsStore;
  qfcServerContext* itsContext;
  const qfcCommand& itsCommand;
  const qfcSession& itsSession;
  std::map<std::string, qfcDecl> itsDecls;
  // Nodes point into the request document, so they are valid only while that document lives.
  std::map<std::string, pugi::xml_node> itsArgs;
  // Custom property definitions per object type, read once per command for the replies.
  std::map<int, std::vector<qfcStore::PropertyDef>> itsDefs;
};

// Turns reference text into an object of the wanted type. Text not starting with '{' is first
// converted by qfObjReference::internalForm. Inside the braces comes an optional "#<type>" prefix,
// then '-', then either "#<id>" or a name. For example, "{#3-#42}" loads id 42 and checks that it
// has type 3, while "{-web01}" looks web01 up under inType. An explicit type must agree with a
// nonzero inType. With type 0 on both sides, any type is accepted.
Object Execution::resolve(const std::string& inText, int inType, const std::string& inArgName,
                          bool inMaterialize) {
  std::string ref = inText;
  if (ref.empty())
    throw qfException(qfcErr_invalidArgument, kTextMissingArgument, 'a', inArgName, 'c',
                      itsCommand.name);
  // The conversion's own error is replaced so the message names the reference text the caller
  // gave.
  if (ref[0] != '{') {
    try {
      ref = qfObjReference::internalForm(ref);
    } catch (const qfException&) {
      throw qfException(qfcErr_invalidArgument, kTextInvalidReference, 'r', inText);
    }
  }
  if (ref.size() < 4 || ref.front() != '{' || ref.back() != '}')
    throw qfException(qfcErr_invalidArgument, kTextInvalidReference, 'r', inText);
  std::string_view inner(ref);
  inner = inner.substr(1, inner.size() - 2);
  int type = 0;
  if (!inner.empty() && inner[0] == '#') {
    const size_t dash = inner.find('-');
    // The dash must sit at 2, 3 or 4, so the type has 1 to 3 digits. For example, "#12-..." has
    // its dash at 3.
    if (dash == std::string_view::npos || dash < 2 || dash > 4 ||
        !qfIsDigits(inner.substr(1, dash - 1)))
      throw qfException(qfcErr_invalidArgument, kTextInvalidReference, 'r', inText);
    type = std::stoi(std::string(inner.substr(1, dash - 1)));
    inner.remove_prefix(dash);
  }
  // What follows the type must be '-' plus at least one character. A type number at or above
  // kObjectTypeCount is rejected here, before any lookup.
  if (inner.empty() || inner[0] != '-' || inner.size() < 2 || type >= kObjectTypeCount)
    throw qfException(qfcErr_invalidArgument, kTextInvalidReference, 'r', inText);
  inner.remove_prefix(1);
  if (inType != 0 && type != 0 && type != inType)
    throw qfException(qfcErr_invalidArgument, kTextWrongType, 'r', inText, 't', typeNameOf(inType));
  const int wanted = type != 0 ? type : inType;

  std::optional<Object> found;
  // "#" followed by at most 18 digits (19 characters in all) is an id, which fits std::stoll.
  // Anything else is taken as a name.
  if (inner[0] == '#' && qfIsDigits(inner.substr(1)) && inner.size() <= 19) {
    found = itsStore.load(std::stoll(std::string(inner.substr(1))));
  } else {
    const std::string name(inner);
    std::vector<int64_t> ids = itsStore.findByName(wanted, name);
    const size_t slash = name.rfind('/');
    // When the whole name matches nothing, a name with a '/' that is neither first nor last is
    // split at its last '/'. For example, "example.com/www" finds a unique object named
    // "example.com" of any type, then its child "www" of the wanted type. Zero or several parents
    // leave ids empty.
    if (ids.empty() && slash != std::string::npos && slash > 0 && slash + 1 < name.size()) {
      const std::vector<int64_t> parents = itsStore.findByName(0, name.substr(0, slash));
      if (parents.size() == 1)
        ids = itsStore.findChildByName(parents[0], wanted, name.substr(slash + 1));
    }
    if (ids.size() > 1)
      throw qfException(qfcErr_invalidArgument, kTextAmbiguous, 'r', inText);
    if (ids.size() == 1) {
      found = itsStore.load(ids[0]);
    } else if (wanted == t_ipAddress) {
      // An address without a record of its own: a free address of its range.
      qfIPv6 address;
      // The synthesized address is not stored, given no history and not checked for uniqueness.
      // Without inMaterialize its id is left unset. applyField and the remove command test the id
      // for 0 to report such an address as not found, and writeObject gives it a name-based
      // reference. setProperties passes inMaterialize, so the record is inserted with address and
      // state fields it can then change.
      if (address.parse(name)) {
        const int64_t range = innermostRange(address, address, 0);
        if (range != 0) {
          Object object;
          object.type = t_ipAddress;
          object.name = address.toText();
          object.parentId = range;
          object.fields["address"] = object.name;
          object.fields["state"] = "Free";
          if (inMaterialize) {
            object.id = itsStore.insertObject(t_ipAddress, object.name, range);
            itsStore.setField(object.id, "address", object.name);
            itsStore.setField(object.id, "state", "Free");
          }
          return object;
        }
      }
    }
  }
  if (!found)
    throw qfException(qfcErr_notFound, kTextNotFound, 'r', inText);
  // Catches an id-form reference whose loaded object has another type than the one wanted.
  if (wanted != 0 && found->type != wanted)
    throw qfException(qfcErr_invalidArgument, kTextWrongType, 'r', inText, 't', typeNameOf(wanted));
  return *found;
}

// ObjRef fields are stored as decimal ids and shown as "{#type-#id}" after loading the target to
// learn its type. A non-numeric value, more than 18 digits, or a target that no longer loads gives
// an empty string. Values of other types pass through as stored.
std::string Execution::fieldOutput(const qfcField& inField, const std::string& inValue) {
  if (std::string_view(inField.type) != "ObjRef")
    return inValue;
  if (!qfIsDigits(inValue) || inValue.size() > 18)
    return "";
  const std::optional<Object> target = itsStore.load(std::stoll(inValue));
  return target ? refText(target->type, target->id) : "";
}

// Writes ref and name, then each schema field except secret and hidden ones, then
// customProperties. The parent field is taken from parentId and is always written, empty at the
// top level. Other fields are written only when stored. An object without an id, as resolve
// synthesizes for a free address, gets the name form "{#type-name}", which resolve can read back
// by name.
void Execution::writeObject(pugi::xml_node ioParent, const Object& inObject,
                            const std::string& inElement) {
  pugi::xml_node element = ioParent.append_child(inElement.c_str());
  const std::string ref = inObject.id != 0
                              ? refText(inObject.type, inObject.id)
                              : "{#" + std::to_string(inObject.type) + "-" + inObject.name + "}";
  element.append_child("ref").text() = ref.c_str();
  element.append_child("name").text() = inObject.name.c_str();
  const qfcObjectSchema* schema = qfcFindSchema(inObject.type);
  if (!schema)
    return;
  for (const qfcField& field : schema->fields) {
    if (field.flags & (field_secret | field_hidden))
      continue;
    std::string value;
    if (field.flags & field_parent) {
      if (inObject.parentId != 0)
        value = fieldOutput(field, std::to_string(inObject.parentId));
    } else {
      auto found = inObject.fields.find(field.name);
      if (found == inObject.fields.end())
        continue;
      value = fieldOutput(field, found->second);
    }
    element.append_child(field.name).text() = value.c_str();
  }
  pugi::xml_node custom = element.append_child("customProperties");
  // Definitions are cached in itsDefs per type, so a list reply with many objects of one type
  // reads them from the store once per command.
  auto defs = itsDefs.find(inObject.type);
  if (defs == itsDefs.end())
    defs = itsDefs.emplace(inObject.type, itsStore.propertyDefs(inObject.type)).first;
  for (const qfcStore::PropertyDef& def : defs->second) {
    auto found = inObject.fields.find(def.name);
    pugi::xml_node property = custom.append_child("property");
    property.append_child("name").text() = def.name.c_str();
    // An absent custom value is shown as the definition's default. addObject relies on this when
    // it lets mandatory properties that have a default be omitted.
    property.append_child("value").text() =
        (found != inObject.fields.end() ? found->second : def.defaultValue).c_str();
  }
}

// Sends one property write to the right place. "name" sets the object name, refusing an empty one
// where the schema requires a name. "ref" and "customProperties" are read-only. A schema field
// that is not hidden is checked by its type. Any other name must be a custom property definition
// of the type, or the write fails as an unknown property. inAdding is true from addObject and
// false from setProperties.
void Execution::applyField(Object& ioObject, const qfcObjectSchema& inSchema,
                           const std::string& inName, const std::string& inValue, bool inAdding) {
  if (inName == "name") {
    if (inValue.empty() && inSchema.nameRequired)
      invalid(inName, inValue);
    ioObject.name = inValue;
    return;
  }
  if (inName == "ref" || inName == "customProperties")
    throw qfException(qfcErr_invalidArgument, kTextReadOnlyProperty, 'p', inName);
  const qfcField* field = qfcFindField(inSchema, inName);
  if (field && (field->flags & field_hidden))
    field = nullptr;
  if (!field) {
    const std::optional<qfcStore::PropertyDef> def = itsStore.propertyDef(ioObject.type, inName);
    if (!def)
      throw qfException(qfcErr_invalidArgument, kTextUnknownProperty, 'p', inName, 't',
                        typeNameOf(ioObject.type));
    // A read-only custom property can be given only while the object is being added.
    if (def->readOnly && !inAdding)
      throw qfException(qfcErr_invalidArgument, kTextReadOnlyProperty, 'p', inName);
    // Custom types outside this list are checked as "string", which leaves the text unchanged. An
    // empty value is stored as an empty string rather than removed.
    const std::string simple = def->type == "int" || def->type == "uint" ||
                                       def->type == "boolean" || def->type == "IPAddress" ||
                                       def->type == "DateTime"
                                   ? def->type
                                   : "string";
    ioObject.fields[def->name] = inValue.empty() ? inValue : checkSimple(inName, simple, inValue);
    return;
  }
  // A range's from and to are fixed after creation. placeRange, which names the range and finds
  // its place among other ranges, runs only from addObject, so later changes to the bounds would
  // not be placed again.
  if ((field->flags & field_readOnly) ||
      (!inAdding && ioObject.type == t_range && (inName == "from" || inName == "to")))
    throw qfException(qfcErr_invalidArgument, kTextReadOnlyProperty, 'p', inName);
  const std::string type = field->type;
  // Whatever the secret field is called, only qfcPassword::hash of the value is stored, under
  // "passwordHash", and the plain value is kept nowhere in the object. An empty secret is
  // rejected.
  if (field->flags & field_secret) {
    if (inValue.empty())
      invalid(inName, "");
    ioObject.fields["passwordHash"] = qfcPassword::hash(inValue);
    return;
  }
  if (type == "ObjRef") {
    // Clearing an optional reference removes the field. A parent reference cannot be cleared,
    // because every object of such a type needs a parent.
    if (inValue.empty()) {
      if (field->flags & field_parent)
        throw qfException(qfcErr_invalidArgument, kTextMissingArgument, 'a', inName, 'c',
                          itsCommand.name);
      ioObject.fields.erase(inName);
      return;
    }
    // The target must be a stored object of the field's refType. A synthesized free address has no
    // id and is reported as not found. A parent reference moves the object by setting parentId,
    // and any other reference is stored as the target's decimal id.
    const Object target = resolve(inValue, field->refType, inName);
    if (target.id == 0)
      throw qfException(qfcErr_notFound, kTextNotFound, 'r', inValue);
    if (field->flags & field_parent)
      ioObject.parentId = target.id;
    else
      ioObject.fields[inName] = std::to_string(target.id);
    return;
  }
  // A required simple field cannot be set empty. An optional one is stored as an empty string, not
  // erased.
  if (inValue.empty() && (field->flags & field_required))
    invalid(inName, inValue);
  ioObject.fields[inName] = inValue.empty() ? inValue : checkSimple(inName, type, inValue);
}

// Names are unique among siblings of one type, and user names are unique across the store. DNS
// records and types whose schema does not require a name are never checked. The object's own id is
// skipped, so renaming to an unchanged or new name does not clash with itself.
void Execution::checkUnique(const Object& inObject) {
  const qfcObjectSchema* schema = qfcFindSchema(inObject.type);
  if (!schema || !schema->nameRequired || inObject.type == t_dnsRecord)
    return;
  std::vector<int64_t> same =
      inObject.type == t_user
          ? itsStore.findByName(t_user, inObject.name)
          : (inObject.parentId != 0
                 ? itsStore.findChildByName(inObject.parentId, inObject.type, inObject.name)
                 : itsStore.findByName(inObject.type, inObject.name));
  for (int64_t id : same) {
    if (id == inObject.id)
      continue;
    // For a top-level object the lookup by name also finds same-named objects that have a parent.
    // Those are skipped, so only top-level objects clash with one another.
    if (inObject.parentId == 0 && inObject.type != t_user) {
      const std::optional<Object> other = itsStore.load(id);
      if (other && other->parentId != 0)
        continue;
    }
    throw qfException(qfcErr_alreadyExists, kTextObjectExists, 't', typeNameOf(inObject.type), 'n',
                      inObject.name);
  }
}

int64_t Execution::innermostRange(const qfIPv6& inFrom, const qfIPv6& inTo, int64_t inExclude) {
  int64_t best = 0;
  qfcAddress::Value bestSize = 0;
  for (const Object& range : itsStore.loadAll(t_range)) {
    if (range.id == inExclude)
      continue;
    const qfIPv6 from(range.fields.count("from") ? range.fields.at("from") : "");
    const qfIPv6 to(range.fields.count("to") ? range.fields.at("to") : "");
    if (from.isIPv4() != inFrom.isIPv4() || !(from <= inFrom) || !(inTo <= to))
      continue;
    const qfcAddress::Value size = qfcAddress::value(to) - qfcAddress::value(from);
    if (best == 0 || size < bestSize) {
      best = range.id;
      bestSize = size;
    }
  }
  return best;
}

void Execution::placeRange(Object& ioRange) {
  qfIPv6 from, to;
  // operator[] inserts an empty entry for an absent bound, which then fails to parse and is
  // reported as invalid.
  if (!from.parse(ioRange.fields["from"]) || !to.parse(ioRange.fields["to"]))
    invalid("from", ioRange.fields["from"]);
  if (from.isIPv4() != to.isIPv4() || to < from)
    throw qfException(qfcErr_invalidArgument, "Invalid range $f - $t.", 'f', from.toText(), 't',
                      to.toText());
  ioRange.name = qfcAddress::rangeName(from, to);
  ioRange.fields.erase("parentRef");
  const std::vector<Object> ranges = itsStore.loadAll(t_range);
  for (const Object& other : ranges) {
    const qfIPv6 a(other.fields.count("from") ? other.fields.at("from") : "");
    const qfIPv6 b(other.fields.count("to") ? other.fields.at("to") : "");
    if (a.isIPv4() != from.isIPv4())
      continue;
    if (a == from && b == to)
      throw qfException(qfcErr_alreadyExists, kTextObjectExists, 't', "Range", 'n', ioRange.name);
    const bool disjoint = b < from || to < a;
    const bool inside = from <= a && b <= to;
    const bool around = a <= from && to <= b;
    if (!disjoint && !inside && !around)
      throw qfException(qfcErr_invalidArgument, "The range $n overlaps the range $o.", 'n',
                        ioRange.name, 'o', other.name);
  }
  // The parent is always computed, so a parent given in the request is overwritten. The new range
  // is not yet stored, so nothing needs excluding.
  ioRange.parentId = innermostRange(from, to, 0);
}

// Builds the object from the children of inStruct through applyField, with inAdding set, and runs
// the checks that need the whole object. It then inserts the object, writes its fields, records
// the creation and returns the new id. Each child name may appear once, and "ref" is ignored.
// customProperties holds property elements with name and value children. Any other child must be
// plain text.
int64_t Execution::addObject(int inType, pugi::xml_node inStruct) {
  const qfcObjectSchema* schema = qfcFindSchema(inType);
  if (!schema)
    throw qfException(qfcErr_notAvailable, kTextNotAvailable, 'c', itsCommand.name);
  Object object;
  object.type = inType;
  std::set<std::string> given;
  for (pugi::xml_node child = inStruct.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element)
      continue;
    const std::string name = child.name();
    if (!given.insert(name).second)
      throw qfException(qfcErr_invalidArgument, "Argument \"$a\" given twice.", 'a', name);
    if (name == "ref")
      continue;
    if (name == "customProperties") {
      for (pugi::xml_node property : child.children("property")) {
        const std::string propertyName = qfXMLUtil::childText(property.child("name"), "");
        applyField(object, *schema, propertyName, qfXMLUtil::childText(property.child("value"), ""),
                   true);
      }
      continue;
    }
    if (hasElementChild(child))
      invalid(name, "(structure)");
    applyField(object, *schema, name, qfXMLUtil::childText(child, ""), true);
  }
  // Required schema fields are checked only after all children are applied. A parent field counts
  // as present when parentId is set, and an error names the missing field as "<item>/<field>".
  const std::string element = qfcItemName(inType);
  for (const qfcField& field : schema->fields) {
    if (!(field.flags & field_required))
      continue;
    const bool present =
        (field.flags & field_parent) ? object.parentId != 0 : object.fields.count(field.name) != 0;
    if (!present)
      throw qfException(qfcErr_invalidArgument, kTextMissingArgument, 'a',
                        element + "/" + field.name, 'c', itsCommand.name);
  }
  if (schema->nameRequired && object.name.empty())
    throw qfException(qfcErr_invalidArgument, kTextMissingArgument, 'a', element + "/name", 'c',
                      itsCommand.name);
  // Mandatory custom properties may be left out only when their definition has a default, since
  // writeObject then shows that default.
  for (const qfcStore::PropertyDef& def : itsStore.propertyDefs(inType))
    if (def.mandatory && def.defaultValue.empty() && object.fields.count(def.name) == 0)
      throw qfException(qfcErr_invalidArgument, kTextMissingArgument, 'a', element + "/" + def.name,
                        'c', itsCommand.name);

  if (inType == t_range)
    placeRange(object);
  else if (object.name.empty() && object.fields.count("from") && object.fields.count("to"))
    object.name = object.fields["from"] + "-" + object.fields["to"];
  else if (object.name.empty() && object.fields.count("address"))
    object.name = object.fields["address"];
  // New users are enabled unless the request says otherwise.
  if (inType == t_user && !object.fields.count("enabled"))
    object.fields["enabled"] = "true";
  checkUnique(object);

  // The object is inserted first to get its id, and its fields are written under that id. These
  // writes become lasting only when execute commits after run returns.
  object.id = itsStore.insertObject(inType, object.name, object.parentId);
  for (const auto& [name, value] : object.fields)
    itsStore.setField(object.id, name, value);
  if (inType == t_range) {
    // Ranges and address records that now lie inside the new range move below it.
    const qfIPv6 from(object.fields["from"]), to(object.fields["to"]);
    // Only former siblings, the children of the new range's parent, are checked. An address
    // record's single address serves as both ends, and a record without the bound field gets an
    // empty address. Both must be of the new range's family and lie within its bounds.
    for (int type : {t_range, t_ipAddress}) {
      for (const Object& other : itsStore.loadAll(type, object.parentId)) {
        if (other.id == object.id)
          continue;
        const qfIPv6 a(other.fields.count(type == t_range ? "from" : "address")
                           ? other.fields.at(type == t_range ? "from" : "address")
                           : "");
        const qfIPv6 b(type == t_range && other.fields.count("to") ? other.fields.at("to")
                                                                   : a.toText());
        if (a.isIPv4() == from.isIPv4() && from <= a && b <= to)
          itsStore.setParent(other.id, object.id);
      }
    }
  }
  record(object, "Created", "");
  // A new report definition has its report generated at once, in the same transaction.
  if (inType == t_reportDefinition)
    qfcReports::generate(itsStore, object, itsSession.userName);
  return object.id;
}

// When a range is removed, its subranges always move to its parent. Its address records move only
// when it has a parent, so a top-level range does not hand them up to the top level. The signed-in
// user cannot remove their own user object.
void Execution::removeObject(const Object& inObject) {
  if (inObject.type == t_range) {
    // Subranges and address records stay: they move up to the removed range's parent.
    for (const Object& child : itsStore.loadAll(0, inObject.id)) {
      if (child.type == t_range || (child.type == t_ipAddress && inObject.parentId != 0))
        itsStore.setParent(child.id, inObject.parentId);
    }
  }
  if (inObject.type == t_user && inObject.id == itsSession.userId)
    throw qfException(qfcErr_inUse, kTextInUse, 't', "User", 'n', inObject.name);
  itsStore.removeObject(inObject.id);
  record(inObject, "Removed", "");
}

// Lists objects of the command's type in four stages: restrictions from reference arguments, then
// the store load, then filter terms, then sorting and paging. Only arguments actually given take
// part, since itsArgs holds only those.
void Execution::list(pugi::xml_node outReply) {
  const int type = itsCommand.objType;
  const qfcObjectSchema* schema = qfcFindSchema(type);
  std::vector<Object> objects;
  std::optional<std::set<int64_t>> allowed;
  // Each call intersects its ids with those of earlier calls, so naming both a group and a role
  // lists only users in both. The first call sets the starting set.
  auto restrict = [&](const std::vector<int64_t>& inIds) {
    std::set<int64_t> ids(inIds.begin(), inIds.end());
    if (allowed) {
      std::set<int64_t> both;
      std::set_intersection(allowed->begin(), allowed->end(), ids.begin(), ids.end(),
                            std::inserter(both, both.begin()));
      ids.swap(both);
    }
    allowed = std::move(ids);
  };
  std::optional<int64_t> parent;
  std::vector<std::pair<std::string, int64_t>> fieldFilters;
  for (const auto& [name, node] : itsArgs) {
    const qfcDecl& decl = itsDecls.at(name);
    if (decl.type != "ObjRef")
      continue;
    const qfcField* field = schema ? qfcFindField(*schema, name) : nullptr;
    // A reference argument that is a schema field either picks the parent to load below, or
    // requires the stored field to hold the target's id exactly.
    if (field) {
      const Object target = refArg(name, field->refType);
      if (field->flags & field_parent)
        parent = target.id;
      else
        fieldFilters.emplace_back(name, target.id);
      continue;
    }
    if (type != t_user && type != t_group && type != t_role) {
      // Another name for the parent (a reservation's owner may be a range).
      parent = refArg(name, 0).id;
      continue;
    }
    // Membership: users, groups and roles of one another.
    const Object target = refArg(name, name == "userRef"    ? t_user
                                       : name == "groupRef" ? t_group
                                       : name == "roleRef"  ? t_role
                                                            : 0);
    // Membership goes through the userGroup, userRole and groupRole link tables, chosen by the
    // argument's name and the listed type.
    if (type == t_user)
      restrict(itsStore.linked(name == "groupRef" ? "userGroup" : "userRole", target.id, true));
    else if (type == t_group)
      restrict(name == "userRef" ? itsStore.linked("userGroup", target.id, false)
                                 : itsStore.linked("groupRole", target.id, true));
    else if (type == t_role)
      restrict(itsStore.linked(name == "userRef" ? "userRole" : "groupRole", target.id, false));
  }
  // parent stays std::nullopt unless a parent argument was given, and the store load is made with
  // that value.
  for (Object& object : itsStore.loadAll(type, parent)) {
    if (allowed && !allowed->count(object.id))
      continue;
    bool keep = true;
    for (const auto& [field, id] : fieldFilters) {
      auto found = object.fields.find(field);
      keep = keep && found != object.fields.end() && found->second == std::to_string(id);
    }
    if (keep)
      objects.push_back(std::move(object));
  }

  // Filter, sort, page.
  const std::vector<FilterTerm> terms = parseFilter(text("filter"));
  // The value a filter term or sort key sees. An empty field or "name" gives the name, and "id"
  // gives the decimal id. A parent field gives its reference text. Secret and hidden schema fields
  // and passwordHash give "", so they cannot be matched or sorted on. Other field names match
  // stored fields without regard to case.
  auto valueOf = [&](const Object& inObject, const std::string& inField) -> std::string {
    if (inField.empty() || inField == "name")
      return inObject.name;
    if (inField == "id")
      return std::to_string(inObject.id);
    if (schema) {
      if (const qfcField* field = qfcFindField(*schema, inField)) {
        if (field->flags & (field_secret | field_hidden))
          return "";
        if (field->flags & field_parent)
          return inObject.parentId ? fieldOutput(*field, std::to_string(inObject.parentId)) : "";
      }
    }
    for (const auto& [key, value] : inObject.fields)
      if (qfEqualsNoCase(key, inField))
        return key == "passwordHash" ? "" : value;
    return "";
  };
  std::vector<Object> kept;
  for (Object& object : objects) {
    bool keep = true;
    for (const FilterTerm& term : terms)
      keep = keep && matches(term, valueOf(object, term.field));
    if (keep)
      kept.push_back(std::move(object));
  }
  const std::string sortBy = text("sortBy");
  // sortOrder accepts Ascending, asc, Descending or desc in any case. Any other non-empty value is
  // rejected. It is checked here, after the filter has already run.
  const bool descending =
      qfEqualsNoCase(text("sortOrder"), "Descending") || qfEqualsNoCase(text("sortOrder"), "desc");
  const std::string order = text("sortOrder");
  if (!order.empty() && !descending && !qfEqualsNoCase(order, "Ascending") &&
      !qfEqualsNoCase(order, "asc"))
    invalid("sortOrder", order);
  const bool byAddress = sortBy.empty() && (type == t_range || type == t_ipAddress);
  if (!sortBy.empty() || byAddress) {
    const std::string key = byAddress ? (type == t_range ? "from" : "address") : sortBy;
    std::stable_sort(kept.begin(), kept.end(), [&](const Object& a, const Object& b) {
      const int order = compareValues(valueOf(a, key), valueOf(b, key));
      return descending ? order > 0 : order < 0;
    });
  } else if (descending) {
    std::reverse(kept.begin(), kept.end());
  }
  const uint32_t offset = number("offset", 0);
  const uint32_t limit = number("limit", 0);
  pugi::xml_node response = reply(outReply);
  const std::vector<qfcDecl> outputs = qfcParseDecls(itsCommand.outputs);
  pugi::xml_node array = response.append_child(outputs[0].name.c_str());
  const std::string item = qfcItemName(type);
  // A limit of 0 means no limit. For example, offset 10 and limit 5 with 12 kept objects writes
  // items 10 and 11. totalResults counts all kept objects, before paging.
  for (size_t i = offset; i < kept.size() && (limit == 0 || i < size_t(offset) + limit); ++i)
    writeObject(array, kept[i], item);
  response.append_child("totalResults").text() = std::to_string(kept.size()).c_str();
}

// Lists history entries, optionally of one object, one object type and one action, between two
// times, and by filter terms. Each test is skipped when its argument is empty or absent.
void Execution::history(pugi::xml_node outReply) {
  std::optional<int64_t> objectId;
  if (has("objRef"))
    objectId = refArg("objRef", 0).id;
  const std::string start = text("startDate"), end = text("endDate"), event = text("eventType");
  std::optional<int> type;
  if (has("objType"))
    type = objTypeArg("objType");
  const std::vector<FilterTerm> terms = parseFilter(text("filter"));
  std::vector<qfcStore::HistoryEntry> entries;
  for (qfcStore::HistoryEntry& entry : itsStore.history(objectId)) {
    // Times are compared as text. endDate is compared with only as many leading characters of the
    // entry time as it has, so a day alone takes in every time of that day.
    if (!start.empty() && entry.time < start)
      continue;
    if (!end.empty() && entry.time.substr(0, end.size()) > end)
      continue;
    if (!event.empty() && !qfEqualsNoCase(entry.action, event))
      continue;
    if (type && entry.objectType != *type)
      continue;
    bool keep = true;
    for (const FilterTerm& term : terms) {
      // A term with no field, or with the field "text", searches the entry text with the object
      // name appended. "user" and "action" pick those values, and any other field means the object
      // name.
      const std::string value = term.field.empty() || qfEqualsNoCase(term.field, "text")
                                    ? entry.text + " " + entry.objectName
                                : qfEqualsNoCase(term.field, "user")   ? entry.user
                                : qfEqualsNoCase(term.field, "action") ? entry.action
                                                                       : entry.objectName;
      keep = keep && matches(term, value);
    }
    if (keep)
      entries.push_back(std::move(entry));
  }
  // Only the word Ascending, in any case, reverses the order the store returns. "asc" and other
  // values leave it as it is.
  if (qfEqualsNoCase(text("sortOrder"), "Ascending"))
    std::reverse(entries.begin(), entries.end());
  const uint32_t offset = number("offset", 0), limit = number("limit", 0);
  pugi::xml_node response = reply(outReply);
  pugi::xml_node array = response.append_child("historyEntries");
  for (size_t i = offset; i < entries.size() && (limit == 0 || i < size_t(offset) + limit); ++i) {
    const qfcStore::HistoryEntry& entry = entries[i];
    pugi::xml_node item = array.append_child("historyEntry");
    item.append_child("timestamp").text() = entry.time.c_str();
    item.append_child("user").text() = entry.user.c_str();
    item.append_child("action").text() = entry.action.c_str();
    item.append_child("objRef").text() = refText(entry.objectType, entry.objectId).c_str();
    item.append_child("objName").text() = entry.objectName.c_str();
    item.append_child("objType").text() = typeNameOf(entry.objectType).c_str();
    item.append_child("text").text() = entry.text.c_str();
  }
  response.append_child("totalResults").text() = std::to_string(entries.size()).c_str();
}

// Subclasses are kept per class, under "dhcpSubclass/<dhcpClassName>", so each class's subclasses
// form their own item set under the same owner.
std::string Execution::itemKeyCategory(const std::string& inCategory) {
  if (inCategory == "dhcpSubclass")
    return inCategory + "/" + text("dhcpClassName");
  return inCategory;
}

// Copies the item into a new element named by the struct's itemName, or "item" when that is empty.
// It rejects children that the struct does not declare or that appear twice, and fills in required
// fields other than ref. Simple values are normalized by checkSimple. outKey receives the text of
// the category's key field, which is empty when that field is absent, and callers reject an empty
// key. The result is unindented XML text, ready for the store.
std::string Execution::itemXml(pugi::xml_node inItem, const qfcStructType& inType,
                               std::string& outKey) {
  const qfcItemCategory* category = qfcFindItemCategory(itsCommand.extra);
  pugi::xml_document document;
  pugi::xml_node copy = document.append_child(*inType.itemName ? inType.itemName : "item");
  std::map<std::string, qfcDecl> fields;
  for (qfcDecl& decl : qfcParseDecls(inType.fields))
    fields.emplace(decl.name, std::move(decl));
  for (pugi::xml_node child = inItem.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element)
      continue;
    auto field = fields.find(child.name());
    if (field == fields.end())
      throw qfException(qfcErr_invalidArgument, kTextUnknownProperty, 'p', child.name(), 't',
                        inType.name);
    if (copy.child(child.name()))
      throw qfException(qfcErr_invalidArgument, "Argument \"$a\" given twice.", 'a', child.name());
    std::string value = qfXMLUtil::childText(child, "");
    if (!value.empty() && qfcIsSimpleType(field->second.type))
      value = checkSimple(child.name(), field->second.type, value);
    copy.append_child(child.name()).text() = value.c_str();
  }
  for (const auto& [name, decl] : fields)
    if (decl.required && !copy.child(name.c_str()) && name != "ref")
      throw qfException(qfcErr_invalidArgument, kTextMissingArgument, 'a',
                        std::string(copy.name()) + "/" + name, 'c', itsCommand.name);
  outKey = qfXMLUtil::childText(copy.child(category->keyField), "");
  // pugixml's own writer keeps every byte, control characters included (as references it
  // reads back); the reply printer writes what XML 1.0 cannot carry as "?".
  std::ostringstream xml;
  copy.print(xml, "", pugi::format_raw);
  return xml.str();
}

// Serves item sets, lists of small XML records that are kept per owner object and category and
// keyed by one field. itsCommand.extra names the category. The owner is the command's first
// reference argument, except when getting a generate directive, which is found by its key alone.
void Execution::items(pugi::xml_node outReply) {
  const qfcItemCategory* category = qfcFindItemCategory(itsCommand.extra);
  const qfcStructType* type = qfcFindStruct(category->structType);
  const std::string storeCategory = itemKeyCategory(category->category);
  Object owner;
  if (!(itsCommand.kind == qfcKind::itemGet &&
        std::string_view(category->category) == "dnsGenerateDirective"))
    owner = ownerArg();
  // The walk goes up from the given object to its nearest DHCP server ancestor. It stops after 64
  // steps even if parent links loop, and it ends in an error if it finds no server.
  if (storeCategory == "dhcpOptionDefinition") {
    // Option definitions belong to the server of a scope, pool, group or reservation.
    for (int depth = 0; owner.type != t_dhcpServer && owner.parentId != 0 && depth < 64; ++depth)
      owner = *itsStore.load(owner.parentId);
    if (owner.type != t_dhcpServer)
      throw qfException(qfcErr_invalidArgument, kTextWrongType, 'r', owner.name, 't', "DHCPServer");
  }
  pugi::xml_node response = reply(outReply);
  // Stored item XML is parsed again and its first node copied into the reply. Text that does not
  // parse is reported as a store error.
  auto appendItem = [&](pugi::xml_node ioParent, const std::string& inXml) {
    pugi::xml_document document;
    if (!document.load_string(inXml.c_str()))
      throw qfException(qfcErr_store, kTextStoreError, 'e', "unreadable item");
    ioParent.append_copy(document.first_child());
  };
  switch (itsCommand.kind) {
  case qfcKind::itemsGet: {
    pugi::xml_node array = response.append_child(qfcParseDecls(itsCommand.outputs)[0].name.c_str());
    if (storeCategory == "dhcpClass" && std::string_view(itsCommand.name) == "GetDHCPClassNames") {
      // Every class the server knows: declared classes and classes that have subclasses.
      std::set<std::string> names;
      for (const qfcStore::Item& item : itsStore.items(owner.id, "dhcpClass"))
        appendItem(array, item.xml), names.insert(item.key);
      return;
    }
    for (const qfcStore::Item& item : itsStore.items(owner.id, storeCategory))
      appendItem(array, item.xml);
    return;
  }
  // Replaces the owner's whole set. Every entry is checked, and the keys must be non-empty and
  // distinct, before clearItems runs, so an invalid entry fails the command before anything is
  // removed. Items owned by id 0 get no history entry.
  case qfcKind::itemsSet: {
    const std::vector<qfcDecl> decls = qfcParseDecls(itsCommand.inputs);
    const qfcDecl& arrayDecl =
        *std::find_if(decls.begin(), decls.end(), [](const qfcDecl& decl) { return decl.array; });
    std::vector<std::pair<std::string, std::string>> entries;
    std::set<std::string> keys;
    for (pugi::xml_node child : arg(arrayDecl.name).children()) {
      if (child.type() != pugi::node_element)
        continue;
      std::string key;
      std::string xml = itemXml(child, *type, key);
      if (key.empty() || !keys.insert(key).second)
        invalid(category->keyField, key);
      entries.emplace_back(key, std::move(xml));
    }
    itsStore.clearItems(owner.id, storeCategory);
    for (const auto& [key, xml] : entries)
      itsStore.putItem(owner.id, storeCategory, key, xml);
    if (owner.id != 0)
      record(owner, "Modified", itsCommand.name);
    return;
  }
  case qfcKind::itemGet: {
    // The key is the last declared input. With no owner, the first owner that holds the key
    // supplies the item.
    const std::string key = text(qfcParseDecls(itsCommand.inputs).back().name);
    std::optional<qfcStore::Item> item;
    if (owner.id != 0) {
      item = itsStore.item(owner.id, storeCategory, key);
    } else {
      for (int64_t id : itsStore.itemOwners(storeCategory, key))
        if (!item)
          item = itsStore.item(id, storeCategory, key);
    }
    if (!item)
      throw qfException(qfcErr_notFound, kTextNotFound, 'r', key);
    appendItem(response, item->xml);
    return;
  }
  case qfcKind::itemAdd:
  case qfcKind::itemModify: {
    const std::vector<qfcDecl> decls = qfcParseDecls(itsCommand.inputs);
    // The structured input is found by its type matching the category's struct type.
    const qfcDecl& structDecl = *std::find_if(decls.begin(), decls.end(), [&](const qfcDecl& d) {
      return d.type == category->structType;
    });
    pugi::xml_node given = arg(structDecl.name);
    // Any ref the client sends is replaced by the owner's id, a dash and
    // qfcPassword::randomHex(4), and that becomes the key.
    if (std::string_view(category->category) == "dnsGenerateDirective") {
      // Directives are named by the server: zone id and a running number.
      const std::string key = std::to_string(owner.id) + "-" + qfcPassword::randomHex(4);
      if (given.child("ref"))
        given.remove_child("ref");
      given.append_child("ref").text() = key.c_str();
    }
    std::string key;
    const std::string xml = itemXml(given, *type, key);
    if (key.empty())
      invalid(category->keyField, key);
    if (itsCommand.kind == qfcKind::itemAdd) {
      if (itsStore.item(owner.id, storeCategory, key))
        throw qfException(qfcErr_alreadyExists, kTextObjectExists, 't', type->name, 'n', key);
    } else {
      // The item to change is named by an argument of its own or by its key field.
      std::string old = key;
      for (const qfcDecl& decl : decls)
        if (decl.type == "string" && decl.required)
          old = text(decl.name);
      if (!itsStore.item(owner.id, storeCategory, old))
        throw qfException(qfcErr_notFound, kTextNotFound, 'r', old);
      if (old != key) {
        if (itsStore.item(owner.id, storeCategory, key))
          throw qfException(qfcErr_alreadyExists, kTextObjectExists, 't', type->name, 'n', key);
        itsStore.removeItem(owner.id, storeCategory, old);
      }
    }
    itsStore.putItem(owner.id, storeCategory, key, xml);
    record(owner, itsCommand.kind == qfcKind::itemAdd ? "Modified" : "Modified",
           std::string(itsCommand.name) + " " + key);
    // Each declared output echoes the item's key.
    for (const qfcDecl& decl : qfcParseDecls(itsCommand.outputs))
      response.append_child(decl.name.c_str()).text() = key.c_str();
    return;
  }
  // The key is the last declared input, and removing an absent key reports not found.
  case qfcKind::itemRemove: {
    const std::string key = text(qfcParseDecls(itsCommand.inputs).back().name);
    if (!itsStore.removeItem(owner.id, storeCategory, key))
      throw qfException(qfcErr_notFound, kTextNotFound, 'r', key);
    record(owner, "Modified", std::string(itsCommand.name) + " " + key);
    return;
  }
  default:
    break;
  }
}

// Collects dhcpOption items from the object's ancestors, starting with its parent, so the object's
// own options are not included. options.emplace keeps the first value for each key, so the nearest
// ancestor wins. The walk stops at the top, at a parent that does not load, or after 64 levels.
// The reply lists options ordered by key.
void Execution::inheritedOptions(pugi::xml_node outReply) {
  const Object object = ownerArg();
  std::map<std::string, std::string> options; // key -> xml, nearest parent wins
  int64_t parent = object.parentId;
  for (int depth = 0; parent != 0 && depth < 64; ++depth) {
    const std::optional<Object> current = itsStore.load(parent);
    if (!current)
      break;
    for (const qfcStore::Item& item : itsStore.items(current->id, "dhcpOption"))
      options.emplace(item.key, item.xml);
    parent = current->parentId;
    if (current->type == t_scope || current->type == 11) {
      // A scope's or group's parent chain ends at its server.
    }
  }
  pugi::xml_node array = reply(outReply).append_child("dhcpOptions");
  for (const auto& [key, xml] : options) {
    pugi::xml_document document;
    document.load_string(xml.c_str());
    array.append_copy(document.first_child());
  }
}

// Finds DNS records tied to the given one. A record is tied when its data names this record's full
// name, or when its own full name equals this record's data. It is also tied when, with data that
// is an address, its full name equals that address's arpaFormat. All comparisons ignore case, and
// every DNS record in the store is scanned.
void Execution::relatedRecords(pugi::xml_node outReply) {
  const Object record = refArg("dnsRecordRef", t_dnsRecord);
  // "@" stands for the zone itself, a name ending in '.' is already complete, and any other name
  // gets ".<zone>" appended.
  auto fqdn = [&](const Object& inRecord) {
    const std::optional<Object> zone = itsStore.load(inRecord.parentId);
    const std::string zoneName = zone ? zone->name : "";
    if (inRecord.name == "@")
      return zoneName;
    if (!inRecord.name.empty() && inRecord.name.back() == '.')
      return inRecord.name;
    return inRecord.name + "." + zoneName;
  };
  auto dataOf = [](const Object& inRecord) {
    auto found = inRecord.fields.find("data");
    return found == inRecord.fields.end() ? std::string() : found->second;
  };
  const std::string name = fqdn(record), data = dataOf(record);
  pugi::xml_node array = reply(outReply).append_child("dnsRecords");
  for (const Object& other : itsStore.loadAll(t_dnsRecord)) {
    if (other.id == record.id)
      continue;
    qfIPv6 address;
    const bool pointsHere = qfEqualsNoCase(dataOf(other), name);
    const bool pointedAt =
        qfEqualsNoCase(fqdn(other), data) ||
        (address.parse(data) && qfEqualsNoCase(fqdn(other), address.arpaFormat()));
    if (pointsHere || pointedAt)
      writeObject(array, other, "dnsRecord");
  }
}

// Serves address queries about one range. rangeByAddress answers with the innermost range around
// an address, which may be a free address with no record. The other kinds use the range's direct
// subranges, sorted, and the set of its direct address records whose state is not "Free". A record
// with no state counts as used.
void Execution::addressKinds(pugi::xml_node outReply) {
  pugi::xml_node response = reply(outReply);
  switch (itsCommand.kind) {
  case qfcKind::rangeByAddress: {
    const Object address = refArg("addrRef", t_ipAddress);
    const int64_t range = innermostRange(qfIPv6(address.name), qfIPv6(address.name), 0);
    if (range == 0)
      throw qfException(qfcErr_notFound, kTextNotFound, 'r', address.name);
    writeObject(response, *itsStore.load(range), "range");
    return;
  }
  default:
    break;
  }
  const Object range = refArg("rangeRef", t_range);
  const qfIPv6 from(range.fields.at("from")), to(range.fields.at("to"));
  std::vector<qfcAddress::Block> subranges;
  for (const Object& child : itsStore.loadAll(t_range, range.id))
    subranges.emplace_back(qfIPv6(child.fields.at("from")), qfIPv6(child.fields.at("to")));
  std::sort(subranges.begin(), subranges.end());
  std::set<qfIPv6> used;
  for (const Object& record : itsStore.loadAll(t_ipAddress, range.id)) {
    auto state = record.fields.find("state");
    if (state == record.fields.end() || !qfEqualsNoCase(state->second, "Free"))
      used.insert(qfIPv6(record.name));
  }
  switch (itsCommand.kind) {
  case qfcKind::nextFreeAddress: {
    qfIPv6 start = from;
    // startAddress must lie within the range, and the search for a free address starts there.
    if (has("startAddress")) {
      start = qfIPv6(text("startAddress"));
      if (start < from || to < start)
        invalid("startAddress", start.toText());
    }
    const std::optional<qfIPv6> found = qfcAddress::firstFree(from, to, start, used, subranges);
    if (!found)
      throw qfException(qfcErr_noFreeAddress, kTextNoFreeAddress, 'r', range.name);
    response.append_child("address").text() = found->toText().c_str();
    return;
  }
  case qfcKind::rangeStatistics: {
    // Counts are inclusive. Each direct subrange counts as wholly used, on top of the used address
    // records, and utilization is rounded down. For example, a 256-address range with a 64-address
    // subrange and 10 used records gives used 74, free 182 and utilization 28.
    const qfcAddress::Value size = qfcAddress::value(to) - qfcAddress::value(from) + 1;
    qfcAddress::Value usedCount = used.size();
    for (const auto& [a, b] : subranges)
      usedCount += qfcAddress::value(b) - qfcAddress::value(a) + 1;
    pugi::xml_node stats = response.append_child("rangeStatistics");
    stats.append_child("size").text() = qfcAddress::toDecimal(size).c_str();
    stats.append_child("used").text() = qfcAddress::toDecimal(usedCount).c_str();
    stats.append_child("free").text() = qfcAddress::toDecimal(size - usedCount).c_str();
    const unsigned percent = size == 0 ? 0 : static_cast<unsigned>(usedCount * 100 / size);
    stats.append_child("utilization").text() = std::to_string(percent).c_str();
    return;
  }
  case qfcKind::addressBlocks:
  case qfcKind::availableBlocks: {
    const bool onlyFree = itsCommand.kind == qfcKind::availableBlocks;
    // Blocks smaller than size are left out, and the available-blocks kind also leaves out used
    // blocks.
    const qfcAddress::Value minimum = has("size") ? number("size", 0) : 0;
    pugi::xml_node array = response.append_child("addressBlocks");
    auto addBlock = [&](const qfIPv6& inFrom, const qfIPv6& inTo, bool inUsed) {
      const qfcAddress::Value size = qfcAddress::value(inTo) - qfcAddress::value(inFrom) + 1;
      if ((onlyFree && inUsed) || size < minimum)
        return;
      pugi::xml_node block = array.append_child("addressBlock");
      block.append_child("from").text() = inFrom.toText().c_str();
      block.append_child("to").text() = inTo.toText().c_str();
      block.append_child("size").text() = qfcAddress::toDecimal(size).c_str();
      block.append_child("used").text() = inUsed ? "true" : "false";
    };
    // Walks the sorted subranges from the range's start. Each gap before a subrange is written as
    // a free block and each subrange as a used block. Address records do not split blocks.
    qfcAddress::Value cursor = qfcAddress::value(from);
    const qfcAddress::Value end = qfcAddress::value(to);
    const bool v4 = from.isIPv4();
    for (const auto& [a, b] : subranges) {
      if (qfcAddress::value(a) > cursor)
        addBlock(qfcAddress::fromValue(cursor, v4),
                 qfcAddress::fromValue(qfcAddress::value(a) - 1, v4), false);
      addBlock(a, b, true);
      cursor = qfcAddress::value(b) + 1;
    }
    // A cursor of 0 after at least one subrange means the last subrange's end plus one wrapped
    // around, so no trailing free block is written.
    if (cursor <= end && !(cursor == 0 && !subranges.empty()))
      addBlock(qfcAddress::fromValue(cursor, v4), to, false);
    return;
  }
  default:
    return;
  }
}

// Finds the scope's first free address for a reservation. The bounds come from the range in the
// scope's rangeRef field, or else from the scope's name read as an address block. Leases under the
// scope are taken, and its exclusions are skipped as blocks.
void Execution::nextFreeReservationAddress(pugi::xml_node outReply) {
  const Object scope = refArg("objRef", t_scope);
  qfIPv6 from, to;
  auto range = scope.fields.find("rangeRef");
  std::optional<Object> rangeObject;
  if (range != scope.fields.end() && qfIsDigits(range->second))
    rangeObject = itsStore.load(std::stoll(range->second));
  if (rangeObject) {
    from = qfIPv6(rangeObject->fields["from"]);
    to = qfIPv6(rangeObject->fields["to"]);
  } else if (!qfcAddress::parseBlock(scope.name, from, to)) {
    throw qfException(qfcErr_notAvailable, "The scope \"$n\" has no address range.", 'n',
                      scope.name);
  }
  std::set<qfIPv6> taken;
  std::vector<qfcAddress::Block> excluded;
  for (const Object& child : itsStore.loadAll(0, scope.id)) {
    if (child.type == t_lease)
      taken.insert(qfIPv6(child.name));
    else if (child.type == t_exclusion)
      excluded.emplace_back(qfIPv6(child.fields.at("from")), qfIPv6(child.fields.at("to")));
  }
  // Addresses are comma-separated, and those of every reservation in the store are taken, not only
  // this scope's.
  for (const Object& reservation : itsStore.loadAll(t_reservation)) {
    std::istringstream addresses(
        reservation.fields.count("addresses") ? reservation.fields.at("addresses") : "");
    for (std::string word; std::getline(addresses, word, ',');)
      taken.insert(qfIPv6(word));
  }
  const std::optional<qfIPv6> found = qfcAddress::firstFree(from, to, from, taken, excluded);
  if (!found)
    throw qfException(qfcErr_noFreeAddress, kTextNoFreeAddress, 'r', scope.name);
  reply(outReply).append_child("address").text() = found->toText().c_str();
}

// Dispatches on the command's kind. Each case either writes its reply under outReply or throws,
// and execute commits the store changes only when this returns.
void Execution::run(pugi::xml_node outReply) {
  switch (itsCommand.kind) {
  case qfcKind::list:
    list(outReply);
    return;
  case qfcKind::get: {
    const std::vector<qfcDecl> decls = qfcParseDecls(itsCommand.inputs);
    // For a get command the first declared input is the reference to read.
    const Object object = refArg(decls[0].name, itsCommand.objType);
    writeObject(reply(outReply), object, qfcItemName(itsCommand.objType));
    return;
  }
  case qfcKind::add: {
    // The structure to add is the argument named by the type's item name, and the reply is the new
    // object's reference.
    const int64_t id = addObject(itsCommand.objType, arg(qfcItemName(itsCommand.objType)));
    reply(outReply).append_child("ref").text() = refText(itsCommand.objType, id).c_str();
    return;
  }
  case qfcKind::addMany: {
    std::vector<int64_t> ids;
    for (pugi::xml_node item : arg("dnsRecords").children())
      if (item.type() == pugi::node_element)
        ids.push_back(addObject(itsCommand.objType, item));
    pugi::xml_node array = reply(outReply).append_child("objRefs");
    for (int64_t id : ids)
      array.append_child("ref").text() = refText(itsCommand.objType, id).c_str();
    return;
  }
  case qfcKind::setProperties: {
    const int type = has("objType") ? objTypeArg("objType") : 0;
    // With materializing on, a free address without a record can be given properties, because
    // resolve stores it first.
    Object object = refArg("ref", type, true);
    const qfcObjectSchema* schema = qfcFindSchema(object.type);
    if (!schema)
      throw qfException(qfcErr_notAvailable, kTextNotAvailable, 'c', itsCommand.name);
    // Changes are applied to a copy and compared with this snapshot afterwards, so only
    // differences reach the store. The name is checked for uniqueness before the rename. A changed
    // parent is checked so the object does not end up below itself. Changed or new fields are
    // written and dropped ones removed. The history text lists the property names in sorted order,
    // since changed is a std::set.
    const Object before = object;
    std::set<std::string> changed;
    for (pugi::xml_node property : arg("properties").children()) {
      if (property.type() != pugi::node_element)
        continue;
      const std::string name = qfXMLUtil::childText(property.child("name"), "");
      if (name.empty())
        invalid("properties", "(a property without a name)");
      if (!changed.insert(name).second)
        throw qfException(qfcErr_invalidArgument, "Argument \"$a\" given twice.", 'a', name);
      applyField(object, *schema, name, qfXMLUtil::childText(property.child("value"), ""), false);
    }
    if (object.name != before.name) {
      checkUnique(object);
      itsStore.renameObject(object.id, object.name);
    }
    if (object.parentId != before.parentId) {
      // Walks up from the new parent, for at most 256 levels. Reaching the object itself means the
      // move would make a cycle.
      for (int64_t up = object.parentId, depth = 0; up != 0 && depth < 256; ++depth) {
        if (up == object.id)
          throw qfException(qfcErr_invalidArgument, "An object cannot be placed below itself.");
        const std::optional<Object> parent = itsStore.load(up);
        up = parent ? parent->parentId : 0;
      }
      itsStore.setParent(object.id, object.parentId);
    }
    for (const auto& [name, value] : object.fields) {
      auto old = before.fields.find(name);
      if (old == before.fields.end() || old->second != value)
        itsStore.setField(object.id, name, value);
    }
    for (const auto& [name, value] : before.fields)
      if (!object.fields.count(name))
        itsStore.removeField(object.id, name);
    std::string names;
    for (const std::string& name : changed)
      names += (names.empty() ? "" : ", ") + name;
    record(object, "Modified", "Changed " + names);
    return;
  }
  case qfcKind::remove: {
    const int type = has("objType") ? objTypeArg("objType") : 0;
    const std::string ref = qfXMLUtil::childText(arg("ref"), "");
    // The directive is removed only when exactly one zone holds its key and no object of the
    // reference's type has that name. Otherwise the text is resolved as an ordinary reference.
    if (ref.rfind("{#4-", 0) == 0 && ref.back() == '}') {
      // A zone's generate directive is named {#4-<directive>}.
      const std::string key = ref.substr(4, ref.size() - 5);
      const std::vector<int64_t> zones = itsStore.itemOwners("dnsGenerateDirective", key);
      if (zones.size() == 1 && itsStore.findByName(4, key).empty()) {
        itsStore.removeItem(zones[0], "dnsGenerateDirective", key);
        record(*itsStore.load(zones[0]), "Modified", "RemoveObject " + key);
        return;
      }
    }
    const Object object = refArg("ref", type);
    // A free address without a record resolves with no id and is reported as not found rather than
    // removed.
    if (object.id == 0)
      throw qfException(qfcErr_notFound, kTextNotFound, 'r', text("ref"));
    removeObject(object);
    return;
  }
  case qfcKind::getAccess: {
    const Object object = refArg("ref", 0);
    pugi::xml_node array = reply(outReply).append_child("accessEntries");
    for (const qfcStore::AccessEntry& entry : itsStore.access(object.id)) {
      const std::optional<Object> identity = itsStore.load(entry.identityId);
      pugi::xml_node item = array.append_child("accessEntry");
      // An identity that no longer loads leaves an empty identityRef.
      item.append_child("identityRef").text() =
          (identity ? refText(identity->type, identity->id) : "").c_str();
      item.append_child("allow").text() = entry.allow.c_str();
      item.append_child("deny").text() = entry.deny.c_str();
    }
    return;
  }
  case qfcKind::setAccess: {
    // Every identity is resolved, and must be a user or group, before any object is changed. The
    // same entry list then goes to each object in objRefs.
    std::vector<qfcStore::AccessEntry> entries;
    for (pugi::xml_node item : arg("accessEntries").children()) {
      if (item.type() != pugi::node_element)
        continue;
      const Object identity =
          resolve(qfXMLUtil::childText(item.child("identityRef"), ""), 0, "identityRef");
      if (identity.type != t_user && identity.type != t_group)
        throw qfException(qfcErr_invalidArgument, kTextWrongType, 'r', identity.name, 't',
                          "User or Group");
      entries.push_back({identity.id, qfXMLUtil::childText(item.child("allow"), ""),
                         qfXMLUtil::childText(item.child("deny"), "")});
    }
    for (const Object& object : refArray("objRefs", 0)) {
      itsStore.setAccess(object.id, entries);
      record(object, "Modified", "Access changed");
    }
    return;
  }
  case qfcKind::getHistory:
    history(outReply);
    return;
  case qfcKind::getPropDefs:
  case qfcKind::getPropDef: {
    // objTypeArg also makes sure the type has a schema.
    const int type = objTypeArg("objType");
    pugi::xml_node response = reply(outReply);
    std::vector<qfcStore::PropertyDef> defs;
    pugi::xml_node parent = response;
    if (itsCommand.kind == qfcKind::getPropDefs) {
      defs = itsStore.propertyDefs(type);
      parent = response.append_child("propertyDefinitions");
    } else {
      const std::optional<qfcStore::PropertyDef> def = itsStore.propertyDef(type, text("property"));
      if (!def)
        throw qfException(qfcErr_notFound, kTextNotFound, 'r', text("property"));
      defs.push_back(*def);
    }
    for (const qfcStore::PropertyDef& def : defs) {
      pugi::xml_node item = parent.append_child("propertyDefinition");
      item.append_child("name").text() = def.name.c_str();
      item.append_child("type").text() = def.type.c_str();
      item.append_child("defaultValue").text() = def.defaultValue.c_str();
      item.append_child("mandatory").text() = def.mandatory ? "true" : "false";
      item.append_child("readOnly").text() = def.readOnly ? "true" : "false";
      item.append_child("description").text() = def.description.c_str();
    }
    return;
  }
  case qfcKind::addPropDef:
  case qfcKind::modifyPropDef: {
    const int type = objTypeArg("objType");
    pugi::xml_node given =
        arg(itsCommand.kind == qfcKind::addPropDef ? "property" : "propertyDefinition");
    // Omitted parts take defaults: type "string", mandatory and readOnly "false". The two flags go
    // through the boolean parser, so "yes" or "1" also count as true.
    qfcStore::PropertyDef def;
    def.name = qfXMLUtil::childText(given.child("name"), "");
    def.type = qfXMLUtil::childText(given.child("type"), "string");
    def.defaultValue = qfXMLUtil::childText(given.child("defaultValue"), "");
    def.mandatory = checkSimple("mandatory", "boolean",
                                qfXMLUtil::childText(given.child("mandatory"), "false")) == "true";
    def.readOnly = checkSimple("readOnly", "boolean",
                               qfXMLUtil::childText(given.child("readOnly"), "false")) == "true";
    def.description = qfXMLUtil::childText(given.child("description"), "");
    // When modifying, a definition without its own name takes the name given by the property
    // argument.
    if (itsCommand.kind == qfcKind::modifyPropDef && def.name.empty())
      def.name = text("property");
    if (def.name.empty() || def.name.size() > 128)
      invalid("name", def.name);
    static const std::set<std::string> kTypes{"string",  "int",       "uint",
                                              "boolean", "IPAddress", "DateTime"};
    if (!kTypes.count(def.type))
      invalid("type", def.type);
    // A non-empty default must be valid for the definition's type, and string defaults are not
    // checked.
    if (!def.defaultValue.empty() && def.type != "string")
      checkSimple("defaultValue", def.type, def.defaultValue);
    const qfcObjectSchema* schema = qfcFindSchema(type);
    // objTypeArg already ensured a schema, so dereferencing it here is backed. A custom name may
    // not shadow name, ref, passwordHash or any schema field.
    if (def.name == "name" || def.name == "ref" || def.name == "passwordHash" ||
        qfcFindField(*schema, def.name))
      throw qfException(qfcErr_alreadyExists, kTextObjectExists, 't', "Property", 'n', def.name);
    if (itsCommand.kind == qfcKind::addPropDef) {
      if (itsStore.propertyDef(type, def.name))
        throw qfException(qfcErr_alreadyExists, kTextObjectExists, 't', "Property", 'n', def.name);
      itsStore.putPropertyDef(type, def, false);
    } else {
      const std::optional<qfcStore::PropertyDef> old = itsStore.propertyDef(type, text("property"));
      if (!old)
        throw qfException(qfcErr_notFound, kTextNotFound, 'r', text("property"));
      // The stored definition is found by the property argument, and the new name may differ from
      // its name only in case.
      if (!qfEqualsNoCase(old->name, def.name))
        throw qfException(qfcErr_invalidArgument, "A property definition cannot be renamed.");
      itsStore.putPropertyDef(type, def, true);
    }
    // History for a definition has object id 0 and carries the type and the property's name.
    itsStore.addHistory(0, type, def.name, itsSession.userName,
                        itsCommand.kind == qfcKind::addPropDef ? "Created" : "Modified",
                        "Property definition");
    return;
  }
  case qfcKind::removePropDef: {
    const int type = objTypeArg("objType");
    const std::string name = text("property");
    const std::optional<qfcStore::PropertyDef> def = itsStore.propertyDef(type, name);
    if (!def)
      throw qfException(qfcErr_notFound, kTextNotFound, 'r', name);
    // The stored spelling of the name is used, and every object of the type loses its value for
    // the property too.
    itsStore.removePropertyDef(type, def->name);
    itsStore.removeFieldOfType(type, def->name);
    itsStore.addHistory(0, type, def->name, itsSession.userName, "Removed", "Property definition");
    return;
  }
  case qfcKind::folderOf: {
    const Object object = refArg("ref", 0);
    pugi::xml_node response = reply(outReply);
    // An object outside any folder answers with an empty folderRef and name.
    const std::optional<Object> folder =
        object.folderId ? itsStore.load(object.folderId) : std::nullopt;
    response.append_child("folderRef").text() =
        (folder ? refText(t_folder, folder->id) : "").c_str();
    response.append_child("name").text() = (folder ? folder->name : "").c_str();
    return;
  }
  case qfcKind::placeInFolder:
  case qfcKind::removeFromFolder: {
    const bool place = itsCommand.kind == qfcKind::placeInFolder;
    const Object folder = has("folderRef") ? refArg("folderRef", t_folder) : Object{};
    for (const Object& object : refArray("objRefs", 0)) {
      if (place) {
        if (object.id == folder.id)
          throw qfException(qfcErr_invalidArgument, "An object cannot be placed below itself.");
        itsStore.setFolder(object.id, folder.id);
      } else {
        // With a folder given, every object must be in it. Without one, objects leave whatever
        // folder they are in.
        if (folder.id != 0 && object.folderId != folder.id)
          throw qfException(qfcErr_notFound, "Object \"$r\" is not in the folder \"$f\".", 'r',
                            object.name, 'f', folder.name);
        itsStore.setFolder(object.id, 0);
      }
      record(object, "Modified", place ? "Placed in folder " + folder.name : "Removed from folder");
    }
    return;
  }
  case qfcKind::folderObjects: {
    const Object folder = refArg("folderRef", t_folder);
    pugi::xml_node array = reply(outReply).append_child("objects");
    // Each object of the folder is loaded to report its type and name.
    for (int64_t id : itsStore.objectsInFolder(folder.id)) {
      const std::optional<Object> object = itsStore.load(id);
      pugi::xml_node item = array.append_child("object");
      item.append_child("ref").text() = refText(object->type, id).c_str();
      item.append_child("name").text() = object->name.c_str();
      item.append_child("objType").text() = typeNameOf(object->type).c_str();
    }
    return;
  }
  case qfcKind::link:
  case qfcKind::unlink: {
    const std::string kind = itsCommand.extra;
    // extra names the link table. groupRole links a group to a role, userGroup a user to a group,
    // and userRole a user to a role. The history entry goes on the first side.
    const Object a = kind == "groupRole" ? refArg("groupRef", t_group) : refArg("userRef", t_user);
    const Object b = kind == "userGroup" ? refArg("groupRef", t_group) : refArg("roleRef", t_role);
    if (itsCommand.kind == qfcKind::link) {
      itsStore.link(kind, a.id, b.id);
    } else if (!itsStore.unlink(kind, a.id, b.id)) {
      throw qfException(qfcErr_notFound, "\"$a\" is not linked to \"$b\".", 'a', a.name, 'b',
                        b.name);
    }
    record(a, "Modified", std::string(itsCommand.name) + " " + b.name);
    return;
  }
  case qfcKind::setRefField:
  case qfcKind::clearRefField: {
    // extra names a reference field of ranges, and its declared refType, if any, types the target.
    // Setting stores the target's decimal id. Clearing requires the field to be set and, when a
    // target is given, to hold that target's id.
    const std::string field = itsCommand.extra;
    const qfcField* declared = qfcFindField(*qfcFindSchema(t_range), field);
    const Object target = has(field) ? refArg(field, declared ? declared->refType : 0) : Object{};
    for (const Object& range : refArray("rangeRefs", t_range)) {
      if (itsCommand.kind == qfcKind::setRefField) {
        itsStore.setField(range.id, field, std::to_string(target.id));
      } else {
        auto current = range.fields.find(field);
        if (current == range.fields.end() ||
            (target.id != 0 && current->second != std::to_string(target.id)))
          throw qfException(qfcErr_notFound, "Range \"$r\" is not placed there.", 'r', range.name);
        itsStore.removeField(range.id, field);
      }
      record(range, "Modified", itsCommand.name);
    }
    return;
  }
  case qfcKind::itemsGet:
  case qfcKind::itemsSet:
  case qfcKind::itemGet:
  case qfcKind::itemAdd:
  case qfcKind::itemModify:
  case qfcKind::itemRemove:
    items(outReply);
    return;
  case qfcKind::inheritedOptions:
    inheritedOptions(outReply);
    return;
  case qfcKind::getFlag:
  case qfcKind::setFlag: {
    const Object owner = ownerArg();
    // extra names the flag field, which must belong to the owner's schema. Getting answers "true"
    // only for a stored "true". Setting stores text(field) as the boolean parser normalized it.
    const std::string field = itsCommand.extra;
    const qfcObjectSchema* schema = qfcFindSchema(owner.type);
    if (!schema || !qfcFindField(*schema, field))
      throw qfException(qfcErr_invalidArgument, kTextUnknownProperty, 'p', field, 't',
                        typeNameOf(owner.type));
    if (itsCommand.kind == qfcKind::getFlag) {
      auto value = owner.fields.find(field);
      reply(outReply).append_child(field.c_str()).text() =
          value != owner.fields.end() && value->second == "true" ? "true" : "false";
    } else {
      itsStore.setField(owner.id, field, text(field));
      record(owner, "Modified", "Changed " + field);
    }
    return;
  }
  case qfcKind::rangeByAddress:
  case qfcKind::nextFreeAddress:
  case qfcKind::rangeStatistics:
  case qfcKind::addressBlocks:
  case qfcKind::availableBlocks:
    addressKinds(outReply);
    return;
  case qfcKind::nextFreeReservationAddress:
    nextFreeReservationAddress(outReply);
    return;
  case qfcKind::ping:
    // The address is resolved first, so a bad reference is reported before the not-available
    // error.
    refArg("addrRef", t_ipAddress);
    throw qfException(qfcErr_notAvailable, kTextNotAvailable, 'c', itsCommand.name);
  case qfcKind::releaseLease: {
    const Object scope = refArg("dhcpScopeRef", t_scope);
    qfIPv6 address;
    const std::string lease = text("lease");
    // A lease given as an address is looked up in toText form, matching how addresses are stored,
    // and the first match is removed.
    const std::vector<int64_t> ids = itsStore.findChildByName(
        scope.id, t_lease, address.parse(lease) ? address.toText() : lease);
    if (ids.empty())
      throw qfException(qfcErr_notFound, kTextNotFound, 'r', lease);
    removeObject(*itsStore.load(ids[0]));
    return;
  }
  case qfcKind::relatedRecords:
    relatedRecords(outReply);
    return;
  case qfcKind::reportSources: {
    pugi::xml_node array = reply(outReply).append_child("reportSources");
    for (const qfcReports::Source& source : qfcReports::sources())
      qfcReports::describe(array.append_child("reportSource"), source);
    return;
  }
  case qfcKind::reportSource: {
    const qfcReports::Source* source = qfcReports::findSource(text("name"));
    if (!source)
      throw qfException(qfcErr_notFound, kTextNotFound, 'r', text("name"));
    qfcReports::describe(reply(outReply).append_child("reportSource"), *source);
    return;
  }
  case qfcKind::cloudServiceInfo: {
    const Object account = refArg("cloudRef", itsCommand.objType);
    unsigned networks = 0, ranges = 0;
    for (const Object& network : itsStore.loadAll(t_cloudNetwork, account.id)) {
      ++networks;
      // Range fields refer to networks by decimal id, as ObjRef fields are stored, so ranges are
      // counted by matching that text.
      ranges += static_cast<unsigned>(
          itsStore.findByField(t_range, "cloudNetworkRef", std::to_string(network.id)).size());
    }
    pugi::xml_node info = reply(outReply).append_child("cloudServiceInfo");
    info.append_child("serviceType").text() =
        (account.fields.count("serviceType") ? account.fields.at("serviceType") : "").c_str();
    info.append_child("accountId").text() =
        (account.fields.count("accountId") ? account.fields.at("accountId") : "").c_str();
    info.append_child("networks").text() = networks;
    info.append_child("ranges").text() = ranges;
    return;
  }
  case qfcKind::systemInfo: {
    pugi::xml_node info = reply(outReply).append_child("systemInfo");
    if (itsContext)
      itsContext->describe(info);
    info.append_child("objects").text() = static_cast<unsigned long long>(itsStore.objectCount());
    return;
  }
  case qfcKind::preLoginInfo: {
    pugi::xml_node response = reply(outReply);
    pugi::xml_node options = response.append_child("signInOptions");
    options.append_child("form");
    // Settings are items of owner 0 in the "systemSetting" category, and their value is the text
    // of the item's value child. An absent setting gives "".
    auto setting = [&](const char* inKey) -> std::string {
      const std::optional<qfcStore::Item> item = itsStore.item(0, "systemSetting", inKey);
      if (!item)
        return "";
      pugi::xml_document document;
      document.load_string(item->xml.c_str());
      return qfXMLUtil::childText(document.first_child().child("value"), "");
    };
    const std::string providers = setting("ExternalSignInProviders");
    if (!providers.empty()) {
      pugi::xml_node external = options.append_child("externalProviders");
      std::istringstream names(providers);
      // The provider list is comma-separated, empty names are skipped, and each provider's URL is
      // "/auth_cb/<name>".
      for (std::string name; std::getline(names, name, ',');) {
        if (name.empty())
          continue;
        pugi::xml_node option = external.append_child("signInOption");
        option.append_child("name").text() = name.c_str();
        option.append_child("provider").text() = name.c_str();
        option.append_child("url").text() = ("/auth_cb/" + name).c_str();
      }
    }
    const std::string prefer = setting("PreferExternalAuthentication");
    // An invalid stored boolean fails the whole command rather than being left out.
    if (!prefer.empty())
      response.append_child("preferExternalAuth").text() =
          checkSimple("PreferExternalAuthentication", "boolean", prefer).c_str();
    response.append_child("footnote").text() = setting("LoginFootnote").c_str();
    return;
  }
  case qfcKind::sendMessage: {
    // Without a server context no message is sent and the reply says 0.
    const uint32_t sent = itsContext ? itsContext->sendMessage(text("text")) : 0;
    reply(outReply).append_child("sent").text() = sent;
    return;
  }
  case qfcKind::reportFile:
  // These kinds answer only through qfcDispatcher::executeContent.
  case qfcKind::logFile:
    throw qfException(qfcErr_invalidArgument,
                      "The command \"$c\" answers with a file; ask for it as a download.", 'c',
                      itsCommand.name);
  case qfcKind::gatewaySession:
    throw qfException(qfcErr_unknownCommand, kTextGatewayCommand, 'c', itsCommand.name);
  }
}

// The log file as it stands, or its last inLimit lines (0: all of it).
std::string logFileText(const std::string& inPath, uint32_t inLimit) {
  std::ifstream file(inPath, std::ios::binary);
  if (!file)
    throw qfException(qfcErr_invalidArgument, "The log file \"$f\" cannot be read.", 'f', inPath);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (inLimit == 0)
    return text;
  // Walks back from the end, counting line feeds until inLimit lines are behind it. For example,
  // "a\nb\nc\n" with a limit of 2 gives "b\nc\n".
  size_t start = text.size();
  // A last line without its line feed counts as a line too.
  if (start > 0 && text.back() == '\n')
    --start;
  for (uint32_t lines = 0; start > 0; --start)
    if (text[start - 1] == '\n' && ++lines == inLimit)
      break;
  return text.substr(start);
}

// Produces a download. A report gives its stored content, typed by its format field or "text/csv",
// with a file name made of the report name, where characters other than letters, digits, '-' and
// '.' become '_', plus ".csv". The log file is the context's file when it has a path. Otherwise it
// is built from the history. Any other kind is refused, and Content-Length is set last from the
// final body.
void Execution::content(qfcDispatcher::Headers& outHeaders, std::string& outContent) {
  if (itsCommand.kind == qfcKind::reportFile) {
    const Object report = refArg("ref", t_report);
    auto content = report.fields.find("content");
    outContent = content == report.fields.end() ? "" : content->second;
    auto format = report.fields.find("format");
    outHeaders["Content-Type"] = format == report.fields.end() ? "text/csv" : format->second;
    std::string file = report.name;
    for (char& c : file)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
        c = '_';
    outHeaders["Content-Disposition"] = "attachment; filename=\"" + file + ".csv\"";
  } else if (const std::string logFile = itsContext ? itsContext->logFilePath() : "";
             itsCommand.kind == qfcKind::logFile && !logFile.empty()) {
    // A limit of 0 sends the whole file, and any other limit sends that many trailing lines.
    outContent = logFileText(logFile, number("limit", 0));
    outHeaders["Content-Type"] = "text/plain; charset=utf-8";
    outHeaders["Content-Disposition"] =
        "attachment; filename=\"" + std::filesystem::path(logFile).filename().string() + "\"";
  } else if (itsCommand.kind == qfcKind::logFile) {
    const std::string start = text("startDate"), end = text("endDate");
    // The built log holds at most limit lines, 10000 when none is given and all when 0 is given.
    // The history is reversed from the store's order, and the limit counts only entries inside the
    // time window.
    const uint32_t limit = number("limit", 10000);
    std::vector<qfcStore::HistoryEntry> entries = itsStore.history(std::nullopt);
    std::reverse(entries.begin(), entries.end());
    std::string lines;
    uint32_t count = 0;
    for (const qfcStore::HistoryEntry& entry : entries) {
      if ((!start.empty() && entry.time < start) ||
          (!end.empty() && entry.time.substr(0, end.size()) > end))
        continue;
      if (limit != 0 && ++count > limit)
        break;
      lines += entry.time + "\t" + entry.user + "\t" + entry.action + "\t" +
               typeNameOf(entry.objectType) + "\t" + entry.objectName + "\t" + entry.text + "\n";
    }
    outContent = std::move(lines);
    outHeaders["Content-Type"] = "text/plain; charset=utf-8";
    outHeaders["Content-Disposition"] = "attachment; filename=\"central-log.txt\"";
  } else {
    throw qfException(qfcErr_invalidArgument, "The command \"$c\" does not answer with a file.",
                      'c', itsCommand.name);
  }
  outHeaders["Content-Length"] = std::to_string(outContent.size());
}

// The request must hold exactly one element child, whose name is looked up in the command table.
// The element is returned through outElement for the Execution to read its arguments.
const qfcCommand& commandOf(pugi::xml_node inRequest, pugi::xml_node& outElement) {
  outElement = pugi::xml_node();
  for (pugi::xml_node child = inRequest.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element)
      continue;
    if (outElement)
      throw qfException(qfcErr_invalidXML, kTextInvalidCommandXML, 'e',
                        "more than one command element");
    outElement = child;
  }
  if (!outElement)
    throw qfException(qfcErr_invalidXML, kTextNoCommand);
  const qfcCommand* command = qfcFindCommand(outElement.name());
  if (!command)
    throw qfException(qfcErr_unknownCommand, kTextUnknownCommand, 'c', outElement.name());
  return *command;
}

} // namespace

qfcDispatcher::qfcDispatcher(qfcStore& ioStore, qfcServerContext* inContext)
    : itsStore(ioStore), itsContext(inContext) {}

// Arguments are checked in Execution's constructor before the store is locked. The transaction is
// declared after the lock guard, so it ends while the lock is still held. The reply is built in
// scratch and copied only after commit, so an exception leaves outReply untouched and the
// transaction uncommitted. std::out_of_range and std::invalid_argument, as std::stoul and
// std::stoll throw, become invalid-argument errors, and all other exceptions pass through
// unchanged.
void qfcDispatcher::execute(pugi::xml_node inRequest, const qfcSession* inSession,
                            pugi::xml_node outReply) {
  pugi::xml_node element;
  const qfcCommand& command = commandOf(inRequest, element);
  if (command.needsSession && inSession == nullptr)
    throw qfException(qfcErr_sessionNeeded, kTextSessionNeeded, 'c', command.name);
  // A command that does not need a session runs as this static session, with user id 0 and an
  // empty name, which outlives every Execution.
  static const qfcSession kAnonymous{0, ""};
  Execution execution(itsStore, itsContext, command, element, inSession ? *inSession : kAnonymous);
  auto guard = itsStore.lock();
  qfcStore::Transaction transaction(itsStore);
  pugi::xml_document scratch; // the reply is built aside so a failure leaves outReply alone
  try {
    execution.run(scratch);
  } catch (const std::out_of_range&) {
    throw qfException(qfcErr_invalidArgument, "Invalid argument value for \"$c\".", 'c',
                      command.name);
  } catch (const std::invalid_argument&) {
    throw qfException(qfcErr_invalidArgument, "Invalid argument value for \"$c\".", 'c',
                      command.name);
  }
  transaction.commit();
  // Commands without results still answer with their (empty) response element.
  if (!scratch.first_child())
    scratch.append_child((std::string(command.name) + "Response").c_str());
  for (pugi::xml_node node = scratch.first_child(); node; node = node.next_sibling())
    outReply.append_copy(node);
}

// The session is required by reference here. content() calls no writing store method, so only the
// lock is taken and no transaction is opened.
void qfcDispatcher::executeContent(pugi::xml_node inRequest, const qfcSession& inSession,
                                   Headers& outHeaders, std::string& outContent) {
  pugi::xml_node element;
  const qfcCommand& command = commandOf(inRequest, element);
  Execution execution(itsStore, itsContext, command, element, inSession);
  auto guard = itsStore.lock();
  execution.content(outHeaders, outContent);
}
