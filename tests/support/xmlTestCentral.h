// A small central server for the gateway's unit tests: a net-object peer on a loopback port,
// built from the library's endpoint and handler classes, that answers Connect, Login,
// XMLCommand and XMLCommandWithoutSession, the three WSDL requests (with a small schema of its
// own, kTestSchema) and the two file downloads, records what it received, and can be told to
// drop connections or to be slow. Header only; used by the *_test.cpp files of this folder.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pugixml.hpp>

#include "lattix/core/qfException.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "lattix/netobjects/qfNetObjectHandler.h"
#include "lattix/netobjects/qfSecureTCPEndpoint.h"
#include "lattix/threads/qfThread.h"
#include "lattix/xml/qfXMLUtil.h"
#include "lattix/xml/qfXMLWriter.h"

// The schema the peer describes itself with: Echo answers EchoResponse with the arguments it
// got (the peer's usual reply), typed as declared here.
inline constexpr const char kTestSchema[] = R"(<?xml version="1.0" encoding="utf-8"?>
<wsdl:definitions xmlns:s="http://www.w3.org/2001/XMLSchema" xmlns:tns="urn:test"
    xmlns:wsdl="http://schemas.xmlsoap.org/wsdl/" targetNamespace="urn:test">
 <wsdl:types>
  <s:schema elementFormDefault="qualified" targetNamespace="urn:test">
   <s:element name="Echo"><s:complexType><s:sequence>
    <s:element name="session" type="s:string"/>
    <s:element name="count" type="s:int"/>
    <s:element name="names" type="tns:ArrayOfString"/>
    <s:element name="customProperties" type="tns:ArrayOfProperty"/>
   </s:sequence></s:complexType></s:element>
   <s:element name="EchoResponse"><s:complexType><s:sequence>
    <s:element name="count" type="s:int"/>
    <s:element name="flag" type="s:boolean"/>
    <s:element name="names" type="tns:ArrayOfString"/>
    <s:element name="customProperties" type="tns:ArrayOfProperty"/>
   </s:sequence></s:complexType></s:element>
   <s:complexType name="ArrayOfString"><s:sequence>
    <s:element name="name" type="s:string" maxOccurs="unbounded"/>
   </s:sequence></s:complexType>
   <s:complexType name="ArrayOfProperty"><s:sequence>
    <s:element name="property" type="tns:Property" maxOccurs="unbounded"/>
   </s:sequence></s:complexType>
   <s:complexType name="Property"><s:sequence>
    <s:element name="name" type="s:string"/><s:element name="value" type="s:string"/>
   </s:sequence></s:complexType>
  </s:schema>
 </wsdl:types>
 <wsdl:service name="Central">
  <wsdl:port name="CentralSoap"><soap:address location="http://localhost:8111/soap"/></wsdl:port>
  <wsdl:port name="CentralSoap12"><soap12:address location="http://localhost:8111/soap"/></wsdl:port>
 </wsdl:service>
</wsdl:definitions>)";

class xmlTestCentral : public qfThread {
public:
  struct LoginRecord {
    std::string loginName;
    std::string password;
    uint32_t clientKind = 0;
    uint32_t keepAlive = 0;
    uint32_t receiveTimeout = 0;
    bool windowsAccount = false;
    std::string clientAddress;
  };
  struct CommandRecord {
    uint16_t type = 0;
    std::string xml; // the command document as printed
    uint16_t apiVersion = 0;
    std::string user; // who the connection logged in as; empty without login
  };

  xmlTestCentral()
      : qfThread("xmlTestCentral"), itsListener(&stopEvent(), qfNetEndpoint::kNoTimeout, true) {
    itsListenResult = itsListener.startListen(0, qfIPv6(127, 0, 0, 1));
    itsInfo.protocolVersion = 4160;
    itsInfo.productVersion = "10.5.0";
    itsInfo.instanceId = "test-central";
    itsInfo.osVersion = "Linux";
    start();
  }
  ~xmlTestCentral() override {
    stop();
    std::vector<std::unique_ptr<qfNetObjectHandler>> theHandlers;
    {
      std::lock_guard<std::mutex> theGuard(itsLock);
      theHandlers.swap(itsHandlers);
    }
  }

  uint16_t port() const { return itsListener.localPort(); }
  uint16_t listenResult() const { return itsListenResult; }

  // Users the Login accepts; any other pair is refused with 16394.
  void addUser(const std::string& inName, const std::string& inPassword) {
    std::lock_guard<std::mutex> theGuard(itsLock);
    itsUsers.emplace_back(inName, inPassword);
  }
  // The instance id of later Connect replies (part of the WSDL reference).
  void setInstanceId(const std::string& inId) {
    std::lock_guard<std::mutex> theGuard(itsLock);
    itsInfo.instanceId = inId;
  }
  // WSDL-instance requests answered so far.
  int modelFetches() const { return itsModelFetches; }
  // The namespace sets of the WSDL and WSDL page requests, in order.
  std::vector<std::set<std::string>> wsdlNamespaces() const {
    std::lock_guard<std::mutex> theGuard(itsLock);
    return itsWSDLNamespaces;
  }
  // The next inCount commands make the peer close the connection instead of answering.
  void dropNextCommands(int inCount) { itsDropCommands = inCount; }
  // Every command waits this long before it is answered.
  void setCommandDelay(int inMilliseconds) { itsDelayMs = inMilliseconds; }
  // What the downloads (report and log file) answer: the header pairs in this order, then the
  // content bytes as they are, NUL bytes included, followed by the terminating NUL. An error
  // value other than 0 makes them fail with it instead.
  struct ContentReply {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content;
    int32_t errorValue = 0;
  };
  void setContentReply(ContentReply inReply) {
    std::lock_guard<std::mutex> theGuard(itsLock);
    itsContentReply = std::move(inReply);
  }
  // Closes every connection the peer has.
  void dropAllConnections() {
    std::vector<std::unique_ptr<qfNetObjectHandler>> theHandlers;
    {
      std::lock_guard<std::mutex> theGuard(itsLock);
      theHandlers.swap(itsHandlers);
    }
    for (auto& theHandler : theHandlers)
      theHandler->stop();
  }

  std::vector<LoginRecord> logins() const {
    std::lock_guard<std::mutex> theGuard(itsLock);
    return itsLogins;
  }
  std::vector<CommandRecord> commands() const {
    std::lock_guard<std::mutex> theGuard(itsLock);
    return itsCommands;
  }
  int connections() const { return itsConnections; }
  int openConnections() const {
    std::lock_guard<std::mutex> theGuard(itsLock);
    int theCount = 0;
    for (const auto& theHandler : itsHandlers)
      theCount += theHandler->isConnected() ? 1 : 0;
    return theCount;
  }

  void run() override {
    while (!isStopRequested()) {
      std::unique_ptr<qfNetEndpoint> theConnection = itsListener.accept();
      if (!theConnection)
        continue;
      ++itsConnections;
      const bool theCompression =
          static_cast<qfSecureTCPEndpoint&>(*theConnection).compressionNegotiated();
      auto theHandler =
          std::make_unique<qfNetObjectHandler>(std::move(theConnection), theCompression);
      qfNetObjectHandler* theRaw = theHandler.get();
      theHandler->addResponseFactory(qfNOT_Connect, [this] {
        std::lock_guard<std::mutex> theGuard(itsLock);
        return std::make_shared<qfNetResConnect>(itsInfo);
      });
      theHandler->addResponseFactory(qfNOT_Login,
                                     [this] { return std::make_shared<LoginResponse>(*this); });
      theHandler->addResponseFactory(qfNOT_XMLCommand, [this, theRaw] {
        return std::make_shared<CommandResponse>(*this, qfNOT_XMLCommand, theRaw);
      });
      theHandler->addResponseFactory(qfNOT_XMLCommandWithoutSession, [this, theRaw] {
        return std::make_shared<CommandResponse>(*this, qfNOT_XMLCommandWithoutSession, theRaw);
      });
      theHandler->addResponseFactory(qfNOT_GetWSDLInstance,
                                     [this] { return std::make_shared<ModelResponse>(*this); });
      theHandler->addResponseFactory(qfNOT_GetWSDL, [this] {
        return std::make_shared<DocumentResponse>(*this, qfNOT_GetWSDL);
      });
      theHandler->addResponseFactory(qfNOT_GetWSDLDoc, [this] {
        return std::make_shared<DocumentResponse>(*this, qfNOT_GetWSDLDoc);
      });
      for (const uint16_t theType : {halNOT_GetReportFile, halNOT_GetLogFile})
        theHandler->addResponseFactory(theType, [this, theType, theRaw] {
          return std::make_shared<ContentResponse>(*this, theType, theRaw);
        });
      theHandler->start();
      std::lock_guard<std::mutex> theGuard(itsLock);
      itsHandlers.push_back(std::move(theHandler));
    }
  }

private:
  class LoginResponse : public qfNetResponse {
  public:
    explicit LoginResponse(xmlTestCentral& ioPeer) : itsPeer(ioPeer) {}
    uint16_t getType() const override { return qfNOT_Login; }
    bool needsAuthority() const override { return false; }
    int32_t readPayload(qfNetReader& ioReader) override {
      LoginRecord theRecord;
      theRecord.loginName = ioReader.getConstString();
      theRecord.password = ioReader.getConstString();
      theRecord.clientKind = ioReader.getUInt32();
      theRecord.keepAlive = ioReader.getUInt32();
      theRecord.receiveTimeout = ioReader.getUInt32();
      theRecord.windowsAccount = ioReader.getBool();
      theRecord.clientAddress = ioReader.getConstString();
      bool theKnown = false;
      {
        std::lock_guard<std::mutex> theGuard(itsPeer.itsLock);
        itsPeer.itsLogins.push_back(theRecord);
        for (const auto& [theName, thePassword] : itsPeer.itsUsers)
          theKnown =
              theKnown || (theName == theRecord.loginName && thePassword == theRecord.password);
      }
      if (!theKnown) {
        setErrorMessage(qfErrorMessage(16394, "Invalid user name or password."));
        return 16394;
      }
      getNetObjectHandler()->setLoggedIn(true);
      getNetObjectHandler()->setPeerLabel(theRecord.loginName);
      return 0;
    }

  private:
    xmlTestCentral& itsPeer;
  };

  class CommandResponse : public qfNetResponse {
  public:
    CommandResponse(xmlTestCentral& ioPeer, uint16_t inType, qfNetObjectHandler* inHandler)
        : itsPeer(ioPeer), itsType(inType), itsHandler(inHandler) {}
    uint16_t getType() const override { return itsType; }
    bool needsAuthority() const override { return itsType == qfNOT_XMLCommand; }
    int32_t readPayload(qfNetReader& ioReader) override {
      pugi::xml_document theCommand;
      qfXMLUtil::readXMLTokenStream(ioReader, theCommand);
      CommandRecord theRecord;
      theRecord.type = itsType;
      theRecord.apiVersion = ioReader.getUInt16();
      qfXMLUtil::printXML(theCommand, theRecord.xml);
      theRecord.user = itsHandler->isLoggedIn() ? itsHandler->peerLabel() : std::string();
      {
        std::lock_guard<std::mutex> theGuard(itsPeer.itsLock);
        itsPeer.itsCommands.push_back(theRecord);
      }
      if (itsPeer.itsDelayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(itsPeer.itsDelayMs.load()));
      if (itsPeer.itsDropCommands.fetch_sub(1) > 0) {
        itsHandler->requestStop();
        setErrorMessage(
            qfErrorMessage(qfErr_connectionClosed, "Network connection was unexpectedly broken."));
        return qfErr_connectionClosed;
      }
      itsPeer.itsDropCommands.store(std::max(itsPeer.itsDropCommands.load(), 0));
      pugi::xml_node theElement = theCommand.document_element();
      const std::string theName = theElement ? theElement.name() : "Unknown";
      if (theName == "Fail") {
        // <Fail><code>n</code></Fail> fails with n (4242 by default).
        const int theCode = theElement.child("code").text().as_int(4242);
        setErrorMessage(qfErrorMessage(theCode, "The command failed."));
        return theCode;
      }
      // The reply: <NameResponse> holding the command's arguments, and who asked.
      pugi::xml_document theReply;
      pugi::xml_node theResponse = theReply.append_child((theName + "Response").c_str());
      for (pugi::xml_node theChild : theElement.children())
        if (std::string_view(theChild.name()) != "session")
          theResponse.append_copy(theChild);
      qfXMLUtil::addTextChild(theResponse, "user", theRecord.user.c_str());
      qfXMLNetWriter theStream(writer());
      qfXMLUtil::writeXMLChildren(theReply, theStream);
      theStream.endDocument();
      return 0;
    }

  private:
    xmlTestCentral& itsPeer;
    uint16_t itsType;
    qfNetObjectHandler* itsHandler;
  };

  // The model: kTestSchema as a token stream and the command Echo.
  class ModelResponse : public qfNetResponse {
  public:
    explicit ModelResponse(xmlTestCentral& ioPeer) : itsPeer(ioPeer) {}
    uint16_t getType() const override { return qfNOT_GetWSDLInstance; }
    bool needsAuthority() const override { return false; }
    int32_t readPayload(qfNetReader& ioReader) override {
      if (ioReader.getUInt8() != 1)
        return 293;
      ++itsPeer.itsModelFetches;
      pugi::xml_document theSchema;
      theSchema.load_string(kTestSchema, pugi::parse_default | pugi::parse_declaration);
      {
        qfXMLNetWriter theStream(writer());
        qfXMLUtil::writeXMLChildren(theSchema, theStream);
      }
      writer().putUInt32(1);
      writer().putString("Echo");
      writer().putString("");
      writer().putUInt32(0);
      return 0;
    }

  private:
    xmlTestCentral& itsPeer;
  };

  // GetWSDL answers kTestSchema, GetWSDLDoc a small page naming the namespaces; the namespace
  // "unknown" is refused with 4711.
  class DocumentResponse : public qfNetResponse {
  public:
    DocumentResponse(xmlTestCentral& ioPeer, uint16_t inType) : itsPeer(ioPeer), itsType(inType) {}
    uint16_t getType() const override { return itsType; }
    bool needsAuthority() const override { return false; }
    int32_t readPayload(qfNetReader& ioReader) override {
      std::set<std::string> theNames;
      for (uint32_t theCount = ioReader.getUInt32(); theCount > 0; --theCount)
        theNames.insert(ioReader.getConstString());
      {
        std::lock_guard<std::mutex> theGuard(itsPeer.itsLock);
        itsPeer.itsWSDLNamespaces.push_back(theNames);
      }
      if (theNames.count("unknown") != 0) {
        setErrorMessage(qfErrorMessage(4711, "Unknown namespace."));
        return 4711;
      }
      pugi::xml_document theDocument;
      if (itsType == qfNOT_GetWSDL) {
        theDocument.load_string(kTestSchema, pugi::parse_default | pugi::parse_declaration);
      } else {
        pugi::xml_node theBody = theDocument.append_child("html").append_child("body");
        std::string theText = "Commands";
        for (const std::string& theName : theNames)
          theText += " " + theName;
        qfXMLUtil::addTextChild(theBody, "p", theText.c_str());
      }
      qfXMLNetWriter theStream(writer());
      qfXMLUtil::writeXMLChildren(theDocument, theStream);
      theStream.endDocument();
      return 0;
    }

  private:
    xmlTestCentral& itsPeer;
    uint16_t itsType;
  };

  class ContentResponse : public qfNetResponse {
  public:
    ContentResponse(xmlTestCentral& ioPeer, uint16_t inType, qfNetObjectHandler* inHandler)
        : itsPeer(ioPeer), itsType(inType), itsHandler(inHandler) {}
    uint16_t getType() const override { return itsType; }
    int32_t readPayload(qfNetReader& ioReader) override {
      pugi::xml_document theCommand;
      qfXMLUtil::readXMLTokenStream(ioReader, theCommand);
      CommandRecord theRecord;
      theRecord.type = itsType;
      qfXMLUtil::printXML(theCommand, theRecord.xml);
      theRecord.user = itsHandler->isLoggedIn() ? itsHandler->peerLabel() : std::string();
      ContentReply theReply;
      {
        std::lock_guard<std::mutex> theGuard(itsPeer.itsLock);
        itsPeer.itsCommands.push_back(theRecord);
        theReply = itsPeer.itsContentReply;
      }
      if (theReply.errorValue != 0) {
        setErrorMessage(qfErrorMessage(theReply.errorValue, "The file is not available."));
        return theReply.errorValue;
      }
      writer().putUInt32(static_cast<uint32_t>(theReply.headers.size()));
      for (const auto& [theName, theValue] : theReply.headers) {
        writer().putString(theName);
        writer().putString(theValue);
      }
      writer().putData(theReply.content.data(), static_cast<uint32_t>(theReply.content.size()));
      writer().putUInt8(0);
      return 0;
    }

  private:
    xmlTestCentral& itsPeer;
    uint16_t itsType;
    qfNetObjectHandler* itsHandler;
  };

  qfSecureTCPEndpoint itsListener;
  uint16_t itsListenResult = 0;
  mutable std::mutex itsLock;
  ConnectInfo itsInfo;
  std::vector<std::pair<std::string, std::string>> itsUsers;
  std::vector<LoginRecord> itsLogins;
  std::vector<CommandRecord> itsCommands;
  ContentReply itsContentReply;
  std::atomic<int> itsDropCommands{0};
  std::atomic<int> itsDelayMs{0};
  std::atomic<int> itsConnections{0};
  std::atomic<int> itsModelFetches{0};
  std::vector<std::set<std::string>> itsWSDLNamespaces;
  std::vector<std::unique_ptr<qfNetObjectHandler>> itsHandlers;
};
