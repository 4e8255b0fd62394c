/*
 * Checks the object-type table and every conversion in qfObjReference against fixed cases. The
 * table test holds both name columns unique ignoring case, apart from row 15, and requires each
 * row to be found again by its own names. Separate tests cover internalForm and restForm,
 * including the inputs each refuses or leaves unchanged. Round trips in both directions follow,
 * then pathValueReference.
 */
#include "lattix/datastruct/qfObjReference.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>

#include "lattix/core/qfException.h"

namespace {

using namespace qfObjReference;

// Lowering each name mirrors the case-insensitive lookup maps, so names that differ only in case
// count as duplicates here.
TEST(qfObjReferenceTest, TableHasUniqueNamesOutsideTheRepeatedRow) {
  EXPECT_EQ(kObjectType[15], kObjectType[0]);
  for (int theColumn : {col_typeName, col_collection}) {
    std::set<std::string> theNames;
    for (int i = 0; i < kObjectTypeCount; ++i) {
      if (i == 15)
        continue;
      std::string theName(kObjectType[i][theColumn]);
      for (char& c : theName)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      EXPECT_TRUE(theNames.insert(theName).second) << theName;
    }
  }
  // Every row is found again by its own names.
  for (int i = 0; i < kObjectTypeCount; ++i) {
    if (i == 15)
      continue;
    EXPECT_EQ(typeOfCollection(kObjectType[i][col_collection]), i);
    EXPECT_EQ(typeOfTypeName(kObjectType[i][col_typeName]), i);
  }
}

// Each lookup searches one column only. The type name "dnsZone" is not found as a collection, and
// the collection "dnsZones" is not found as a type name. An empty name is unknown in both.
TEST(qfObjReferenceTest, LookupsIgnoreCaseAndFailForUnknownNames) {
  EXPECT_EQ(typeOfCollection("DNSZONES"), 4);
  EXPECT_EQ(typeOfCollection("unknown"), 0);
  EXPECT_EQ(typeOfTypeName("dnszone"), 4);
  EXPECT_EQ(typeOfTypeName("ClientClass"), 42);
  EXPECT_EQ(collectionOfTypeName("Range"), "ranges");
  EXPECT_EQ(typeNameOfCollection("ipamRecords"), "IPAddress");
  EXPECT_EQ(typeNameOfCollection("IPAMRECORDS"), "IPAddress");
  EXPECT_FALSE(findTypeOfCollection("foo").has_value());
  EXPECT_FALSE(findTypeOfCollection("dnsZone").has_value()); // a type name, not a collection
  EXPECT_FALSE(findTypeOfTypeName("dnsZones").has_value());
  EXPECT_FALSE(findTypeOfCollection("").has_value());

  // The error value must be 293, the one documented for InvalidArgument, and the message must
  // quote the unknown name.
  try {
    typeOfCollection("foo");
    FAIL() << "no exception";
  } catch (const qf::ex::InvalidArgument& e) {
    EXPECT_EQ(e.errorValue(), 293);
    EXPECT_NE(std::string(e.what()).find("foo"), std::string::npos);
  }
  EXPECT_THROW(typeNameOfCollection("foo"), qf::ex::InvalidArgument);
  EXPECT_THROW(collectionOfTypeName("ranges"), qf::ex::InvalidArgument);
  EXPECT_THROW(typeOfTypeName(""), qf::ex::InvalidArgument);
}

// Row 1 gets no plural suffix and row 8 gets "es". Rows 0 and 15, negative numbers and 43 or more
// all fall back to "Unknown".
TEST(qfObjReferenceTest, DisplayNames) {
  struct Case {
    int type;
    bool plural;
    const char* expected;
  };
  const Case kCases[] = {
      {8, true, "IP Addresses"}, {8, false, "IP Address"},    {1, true, "Zelmora"},
      {4, true, "DNS Zones"},    {41, true, "xDNS profiles"}, {0, false, "Unknown"},
      {0, true, "Unknown"},      {15, true, "Unknown"},       {43, false, "Unknown"},
      {50, true, "Unknown"},     {-1, true, "Unknown"},       {38, true, "Policys"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(displayName(c.type, c.plural), c.expected) << c.type << " " << c.plural;
}

// "dnsZones/" gives "{#4-}" because no word follows the slash. "abc/12" keeps the unknown word as
// a type-less part before "-". "{anything at all" is returned unchanged since it starts with a
// brace.
TEST(qfObjReferenceTest, InternalFormOfRestText) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case kCases[] = {
      {"", ""},
      {"dnsZones/12", "{#4-#12}"},
      {"DNSZONES/12", "{#4-#12}"},
      {"dnsZones/example.com.", "{#4-example.com.}"},
      {"dnsZones/~12", "{#4-12}"},
      {"12", "{-#12}"},
      {"~12", "{-12}"},
      {"example.com.", "{-example.com.}"},
      {"10.0.0.0/24", "{-10.0.0.0/24}"},
      {"10.0.0.1", "{-10.0.0.1}"},
      {"fe80::1", "{-fe80::1}"},
      {"2001:db8::/32", "{-2001:db8::/32}"},
      {"1.0.0.10.in-addr.arpa.", "{-1.0.0.10.in-addr.arpa.}"},
      {"ranges/10.0.0.0/24", "{#6-10.0.0.0/24}"},
      {"dnsRecords/a/b", "{#13-a/b}"},
      {"users/DOMAIN\\user", "{#14-DOMAIN\\user}"},
      {"{#6-#3}", "{#6-#3}"},
      {"{anything at all", "{anything at all"},
      {"dnsZones", "{-dnsZones}"},
      {"dnsZones/", "{#4-}"},
      {"unknown/12", "{-#12}"},
      {"/12", "{-#12}"},
      {"~", "{}"},
      // Not an address followed by a network length, so the "/" splits type-less parts.
      {"10.0.0.0/x", "{10.0.0.0-x}"},
      {"abc/12", "{abc-#12}"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(internalForm(c.input), c.expected) << c.input;
}

// "~~" has a second tilde where a word must be, and "a{b" lexes "{" as its own token.
// "dnsZones/\"x" hits an unterminated quote in the lexer, which internalForm reports as
// InvalidArgument too.
TEST(qfObjReferenceTest, InternalFormRefusesTextsThatAreNoReference) {
  for (const char* theText :
       {"a b", "dnsZones/~~x", "dnsZones/12 34", "a{b", "~~", "dnsZones/\"x", "12 ~"}) {
    try {
      internalForm(theText);
      ADD_FAILURE() << "no exception for " << theText;
    } catch (const qf::ex::InvalidArgument& e) {
      EXPECT_EQ(e.errorValue(), 293) << theText;
    }
  }
}

// restForm never throws: any braced text that does not have exactly the form "{#type-value}" with
// one word comes back as given.
TEST(qfObjReferenceTest, RestFormOfInternalText) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case kCases[] = {
      {"{#4-#12}", "dnsZones/12"},
      {"{#4-example.com.}", "dnsZones/example.com."},
      {"{#6-10.0.0.0/24}", "ranges/10.0.0.0/24"},
      {"{#42-#1}", "clientClasses/1"},
      {"{#0-#1}", "unknown/1"},
      // A name made of digits keeps its meaning when read back.
      {"{#4-12}", "dnsZones/~12"},
      // Left unchanged.
      {"{-#12}", "{-#12}"},
      {"{#4-my-zone}", "{#4-my-zone}"},
      {"{#43-#1}", "{#43-#1}"},
      {"{#99999999999999999999-#1}", "{#99999999999999999999-#1}"},
      {"{#4-#12}x", "{#4-#12}x"},
      {"{#4-#12}}", "{#4-#12}}"},
      {"{#4-}", "{#4-}"},
      {"{#4-a b}", "{#4-a b}"},
      {"{#4-~a}", "{#4-~a}"},
      {"{#4-a{b}", "{#4-a{b}"},
      {"{#4-\"a}", "{#4-\"a}"},
      {"{#x-#1}", "{#x-#1}"},
      {"dnsZones/12", "dnsZones/12"},
      {"{}", "{}"},
      {"}", "}"},
      {"", ""},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(restForm(c.input), c.expected) << c.input;
}

// "dnsZones/~12" survives the round trip because restForm adds the "~" to an all-digit name and
// internalForm removes it again.
TEST(qfObjReferenceTest, FormsRoundTrip) {
  for (const char* theRest : {"dnsZones/12", "dnsZones/example.com.", "ranges/10.0.0.0/24",
                              "users/DOMAIN\\user", "dnsZones/~12", "ipamRecords/10.0.0.1"}) {
    const std::string theInternal = internalForm(theRest);
    EXPECT_EQ(restForm(theInternal), theRest) << theInternal;
  }
  for (const char* theInternal : {"{#4-#12}", "{#4-12}", "{#6-10.0.0.0/24}", "{#2-ns1}"})
    EXPECT_EQ(internalForm(restForm(theInternal)), theInternal);
}

// pathValueReference does no lexing, so a "/" or a backslash inside the value passes through as it
// is.
TEST(qfObjReferenceTest, PathValueReference) {
  struct Case {
    int type;
    const char* value;
    const char* expected;
  };
  const Case kCases[] = {
      {4, "12", "{#4-#12}"},
      {4, "example.com.", "{#4-example.com.}"},
      {6, "10.0.0.0/24", "{#6-10.0.0.0/24}"},
      {4, "~123", "{#4-123}"},
      {0, "12", "{-#12}"},
      {14, "DOM\\user", "{#14-DOM\\user}"},
      {4, "", "{#4-}"},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(pathValueReference(c.type, c.value), c.expected) << c.value;
}

} // namespace
