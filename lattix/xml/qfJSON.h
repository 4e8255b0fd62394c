// JSON <-> element tree conversion, and the WSDL-driven adjustment of requests and annotation
// of replies.
//
// Inside the gateway every request and reply is a pugixml element tree. An element may carry
// an attribute "type" (the kind mark) naming the JSON kind of its value; the names are read
// ignoring ASCII case:
//
//   "null"                              null
//   "int", "number", "s:int"            int
//   "uint", "s:unsignedInt"             uint
//   "real"                              real
//   "string", "str", "s:string"         string
//   "boolean", "s:boolean"              boolean
//   "array"                             array
//   "object", "struct"                  object
//   anything else, or no attribute      unmarked (the writer guesses from the tree)
//
// Text is one byte per character throughout (the HTTP layer folds UTF-8 bodies to that form):
// the reader turns "\u00e9" into the byte 0xE9 and the writer writes every byte of 0x80 and
// above as "\u00xx". A character above U+00FF cannot be carried and is refused, never dropped.
//
// Typical use (a JSON-RPC body):
//
//   pugi::xml_node theEnvelope = theDocument.append_child("Envelope");
//   qfJSON::ParseResult theResult = qfJSON::fromJSON(theBody, theEnvelope, true, true);
//   if (!theResult)
//     throw qfException(32700, qfJSON::parseErrorMessage(theResult));
//   ...
//   std::string theReply;
//   qfJSON::toJSON(theBodyElement, theReply, thePretty ? 0 : -1);
//
// Every function works on a tree owned by the caller; the WSDL model is only read. Nothing
// is shared or locked, and nothing recurses deeper than kMaxDepth levels of JSON nesting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <pugixml.hpp>

class qfWSDL;

namespace qfJSON {

// Objects and arrays nested deeper than this are refused by the reader (design: a parse
// error, never a stack overflow). Well below the token stream's own bound, so that a request
// read from JSON always fits in the envelope that carries it to the central server.
inline constexpr int kMaxDepth = 256;

// An object with more distinct "@" members than this is refused by the reader: no command
// carries more than a few attributes, and each one costs a look-up and memory.
inline constexpr size_t kMaxAttributes = 4096;

// The reader creates at most this many elements by default (see Limits): every element costs
// about two hundred bytes of tree, however few bytes of JSON made it ("[1,1,1,...]" takes
// two), so that the element count, not the body's length, is what bounds the memory a body
// can take. No command of the central server comes near it.
inline constexpr size_t kMaxElements = 500000;

// The attribute that carries the kind mark.
inline constexpr const char kKindAttribute[] = "type";

enum Kind {
  kind_unmarked,
  kind_null,
  kind_int,
  kind_uint,
  kind_real,
  kind_string,
  kind_boolean,
  kind_array,
  kind_object,
};

// The kind an element's mark names (kind_unmarked for a null element, no mark or an unknown
// name).
Kind markedKind(pugi::xml_node inElement);
// The name the gateway writes for a kind: "null", "int", "uint", "real", "string", "boolean",
// "array", "object"; "unknown" for kind_unmarked.
const char* kindName(Kind inKind);
// Sets the element's mark to kindName(inKind), replacing an existing one.
void setKind(pugi::xml_node ioElement, Kind inKind);

// ---- JSON text to elements ----

enum class ParseFailure {
  none,
  syntax,               // not JSON of the accepted grammar (below)
  invalidName,          // a member name that cannot be an element or attribute name
  tooDeep,              // objects and arrays nested deeper than kMaxDepth
  tooManyAttributes,    // an object with more than kMaxAttributes distinct "@" members
  unsupportedCharacter, // an escape for NUL or a character above U+00FF
  tooLarge,             // more elements than Limits::maxElements
};

// What the reader may build.
struct Limits {
  // Elements created; past it the reading stops with tooLarge.
  size_t maxElements = kMaxElements;
  // A skim (>= 1): the whole text is read and checked, but only the elements of the first
  // keepDepth levels of objects are kept (the given element's members are level 1), and no
  // array item; the attributes and texts of a kept element are kept with it. Costs a few elements
  // whatever the text's length: enough to find the command and its session before paying for the
  // whole conversion. -1 keeps everything.
  int keepDepth = -1;
};

struct ParseResult {
  ParseFailure failure = ParseFailure::none;
  std::string detail; // a sentence naming the problem; empty for none and for syntax
  explicit operator bool() const { return failure == ParseFailure::none; }
};

// Reads a JSON object into ioElement (appending below it). The grammar is lenient where
// clients are sloppy and strict where data could change:
//  - the text is one object; anything after it but blanks fails;
//  - members need no comma between them, but a comma right before "}" fails; array items
//    may be separated by commas or not;
//  - member names may be quoted or bare, are taken without escape processing, and must be
//    XML names (qfXMLUtil::isXMLName); otherwise invalidName;
//  - "@name": "v" sets the attribute name of the object's element; "#text": "v" and
//    "#cdata": "v" append a text or CDATA node; every other member becomes a child element;
//  - a quoted value is a string (escapes decoded: \b \f \n \r \t; \u followed by four
//    hexadecimal digits naming U+0001..U+00FF gives that byte; \u naming NUL or a character
//    above U+00FF, surrogates included, fails with unsupportedCharacter; \u without four
//    hexadecimal digits is a syntax error; a backslash before any other character gives that
//    character); the bare word null gives an element without text; any other bare word is
//    kept as it stands (true and false in any case are booleans, everything else a number);
//  - with inNestArrays an array becomes an element holding one element "item" per item;
//    without, each item becomes an element of the array's own name (an empty array then
//    leaves nothing);
//  - with inMarkKinds every element created gets its kind mark;
//  - more elements than inLimits.maxElements fail with tooLarge (see Limits for skims).
// On failure ioElement has lost all its children (attributes it had before stay).
ParseResult fromJSON(std::string_view inText, pugi::xml_node ioElement, bool inNestArrays,
                     bool inMarkKinds, const Limits& inLimits = {});

// The sentence that names a character the gateway cannot carry (above U+00FF, or NUL): "the
// character U+4E2D cannot be carried; texts hold the characters U+0001 to U+00FF only."
std::string uncarriedCharacterText(uint32_t inCharacter);

// The message of a failed parse as the gateway reports it: "Parse error", followed for the
// failures other than syntax by ": " and the detail.
std::string parseErrorMessage(const ParseResult& inResult);

// ---- Elements to JSON text ----

// Appends the JSON form of inElement's value to ioText. inIndentLevel < 0 writes compactly;
// a level L >= 0 puts every member on its own line indented by 2*(L+1) spaces and the closing
// bracket on a line indented by 2*L spaces.
//
// The kind comes from the mark; an unmarked element without child elements is a string, one
// whose first child element's name recurs among its later siblings an array, any other an
// object. Scalars use the text of the element's first text node:
//  - null writes null; boolean writes true for a non-zero number or y, yes, t, true (any
//    case), false otherwise;
//  - int, uint and real write a JSON number unchanged; an empty text writes null and any
//    other text that is not a JSON number is written as a string, so that the output is
//    always valid JSON;
//  - strings are escaped byte by byte: printable ASCII as it stands (double quote and
//    backslash escaped), \b \t \n \f \r, every other byte as \u00 and two lower-case
//    hexadecimal digits.
// Containers list their child elements in document order (texts between them are ignored);
// member names are written as JSON strings with the same escaping.
void toJSON(pugi::xml_node inElement, std::string& ioText, int inIndentLevel);

// ---- Adjustment to the WSDL model ----

enum RequestKind {
  request_jsonRpc = 1,
  request_restJson = 2,
  request_restXml = 3,
};

// Shapes a request element to its declaration inDecl (a command's input declaration, then
// recursively its children's): array items take the element name the schema declares (not
// for REST with XML); a member declared "tns:ArrayOfProperty" that is given as an object
// ({"owner": "bob"}) becomes property elements with "name" and "value" children (JSON-RPC
// and REST with JSON); for REST only, "tns:ObjRef" texts are turned into the central server's
// reference form and "tns:ObjectType" collection names into type names. Does nothing when
// ioElement, inModel or inDecl is missing; an element without a declaration is left as it
// is. Throws qf::ex::InvalidArgument (293) for a REST reference text that is not a reference.
void adjustRequest(pugi::xml_node ioElement, const qfWSDL* inModel, pugi::xml_node inDecl,
                   RequestKind inKind);

// Marks a reply element and its descendants with the kinds their declarations give (int,
// uint, boolean, array, object; strings, dates and addresses stay unmarked), including the
// children that an "xsi:type" derived type adds; for REST with JSON, property lists declared
// "tns:ArrayOfProperty" become one member per property; for REST, "tns:ObjRef" texts take
// their REST form and "tns:ObjectType" type names their collection names. Does nothing when
// ioElement, inModel or inDecl is missing. Never throws.
void annotateReply(pugi::xml_node ioElement, const qfWSDL* inModel, pugi::xml_node inDecl,
                   RequestKind inKind);

} // namespace qfJSON
