// A small central server for the gateway's unit tests: a net-object peer on a loopback port,
// built from the library's endpoint and handler classes, that answers Connect, Login,
// XMLCommand and XMLCommandWithoutSession, the three WSDL requests (with a small schema of its
// own, kTestSchema) and the two file downloads, records what it received, and can be told to
// drop connections or to be slow; the command Hang is never answered. Header only; used by the
// *_test.cpp files of this folder.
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
    std::vector<std::unique_ptr<qfNetObjectHandler>> handlers;
    {
      std::lock_guard<std::mutex> guard(itsLock);
      handlers.swap(itsHandlers);
    }
  }

  uint16_t port() const { return itsListener.localPort(); }
  uint16_t listenResult() const { return itsListenResult; }

  // Users the Login accepts; any other pair is refused with 16394.
  void addUser(const std::string& inName, const std::string& inPassword) {
    std::lock_guard<std::mutex> guard(itsLock);
    itsUsers.emplace_back(inName, inPassword);
  }
  // The instance id of later Connect replies (part of the WSDL reference).
  void setInstanceId(const std::string& inId) {
    std::lock_guard<std::mutex> guard(itsLock);
    itsInfo.instanceId = inId;
  }
  // WSDL-instance requests answered so far.
  int modelFetches() const { return itsModelFetches; }
  // The namespace sets of the WSDL and WSDL page requests, in order.
  std::vector<std::set<std::string>> wsdlNamespaces() const {
    std::lock_guard<std::mutex> guard(itsLock);
    return itsWSDLNamespaces;
  }
  // The next inCount commands make the peer close the connection instead of answering.
  void dropNextCommands(int inCount) { itsDropCommands = inCount; }
  // Every command waits this long before it is answered.
  void setCommandDelay(int inMilliseconds) { itsDelayMs = inMilliseconds; }
  // Connections accepted from now on send keep-alives this often (the handler's default else).
  void setKeepAliveInterval(uint32_t inMilliseconds) { itsKeepAliveMs = inMilliseconds; }
  // What the downloads (report and log file) answer: the header pairs in this order, then the
  // content bytes as they are, NUL bytes included, followed by the terminating NUL. An error
  // value other than 0 makes them fail with it instead.
  struct ContentReply {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string content;
    int32_t errorValue = 0;
  };
  void setContentReply(ContentReply inReply) {
    std::lock_guard<std::mutex> guard(itsLock);
    itsContentReply = std::move(inReply);
  }
  // Closes every connection the peer has.
  void dropAllConnections() {
    std::vector<std::unique_ptr<qfNetObjectHandler>> handlers;
    {
      std::lock_guard<std::mutex> guard(itsLock);
      handlers.swap(itsHandlers);
    }
    for (auto& handler : handlers)
      handler->stop();
  }

  std::vector<LoginRecord> logins() const {
    std::lock_guard<std::mutex> guard(itsLock);
    return itsLogins;
  }
  std::vector<CommandRecord> commands() const {
    std::lock_guard<std::mutex> guard(itsLock);
    return itsCommands;
  }
  // Forgets the logins and commands recorded so far (a caller that runs many requests).
  void clearRecords() {
    std::lock_guard<std::mutex> theGuard(itsLock);
    itsLogins.clear();
    itsCommands.clear();
  }
  int connections() const { return itsConnections; }
  int openConnections() const {
    std::lock_guard<std::mutex> guard(itsLock);
    int count = 0;
    for (const auto& handler : itsHandlers)
      count += handler->isConnected() ? 1 : 0;
    return count;
  }

  void run() override {
    while (!isStopRequested()) {
      std::unique_ptr<qfNetEndpoint> connection = itsListener.accept();
      if (!connection)
        continue;
      ++itsConnections;
      const bool compression =
          static_cast<qfSecureTCPEndpoint&>(*connection).compressionNegotiated();
      auto handler = std::make_unique<qfNetObjectHandler>(std::move(connection), compression);
      qfNetObjectHandler* raw = handler.get();
      handler->addResponseFactory(qfNOT_Connect, [this] {
        std::lock_guard<std::mutex> guard(itsLock);
        return std::make_shared<qfNetResConnect>(itsInfo);
      });
      handler->addResponseFactory(qfNOT_Login,
                                  [this] { return std::make_shared<LoginResponse>(*this); });
      handler->addResponseFactory(qfNOT_XMLCommand, [this, raw] {
        return std::make_shared<CommandResponse>(*this, qfNOT_XMLCommand, raw);
      });
      handler->addResponseFactory(qfNOT_XMLCommandWithoutSession, [this, raw] {
        return std::make_shared<CommandResponse>(*this, qfNOT_XMLCommandWithoutSession, raw);
      });
      handler->addResponseFactory(qfNOT_GetWSDLInstance,
                                  [this] { return std::make_shared<ModelResponse>(*this); });
      handler->addResponseFactory(qfNOT_GetWSDL, [this] {
        return std::make_shared<DocumentResponse>(*this, qfNOT_GetWSDL);
      });
      handler->addResponseFactory(qfNOT_GetWSDLDoc, [this] {
        return std::make_shared<DocumentResponse>(*this, qfNOT_GetWSDLDoc);
      });
      for (const uint16_t type : {halNOT_GetReportFile, halNOT_GetLogFile})
        handler->addResponseFactory(type, [this, type, raw] {
          return std::make_shared<ContentResponse>(*this, type, raw);
        });
      if (const uint32_t interval = itsKeepAliveMs; interval != 0)
        handler->setKeepAliveInterval(interval);
      handler->start();
      std::lock_guard<std::mutex> guard(itsLock);
      itsHandlers.push_back(std::move(handler));
    }
  }

private:
  class LoginResponse : public qfNetResponse {
  public:
    explicit LoginResponse(xmlTestCentral& ioPeer) : itsPeer(ioPeer) {}
    uint16_t getType() const override { return qfNOT_Login; }
    bool needsAuthority() const override { return false; }
    int32_t readPayload(qfNetReader& ioReader) override {
      LoginRecord record;
      record.loginName = ioReader.getConstString();
      record.password = ioReader.getConstString();
      record.clientKind = ioReader.getUInt32();
      record.keepAlive = ioReader.getUInt32();
      record.receiveTimeout = ioReader.getUInt32();
      record.windowsAccount = ioReader.getBool();
      record.clientAddress = ioReader.getConstString();
      bool known = false;
      {
        std::lock_guard<std::mutex> guard(itsPeer.itsLock);
        itsPeer.itsLogins.push_back(record);
        for (const auto& [name, password] : itsPeer.itsUsers)
          known = known || (name == record.loginName && password == record.password);
      }
      if (!known) {
        setErrorMessage(qfErrorMessage(16394, "Invalid user name or password."));
        return 16394;
      }
      getNetObjectHandler()->setLoggedIn(true);
      getNetObjectHandler()->setPeerLabel(record.loginName);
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
      pugi::xml_document command;
      qfXMLUtil::readXMLTokenStream(ioReader, command);
      CommandRecord record;
      record.type = itsType;
      record.apiVersion = ioReader.getUInt16();
      qfXMLUtil::printXML(command, record.xml);
      record.user = itsHandler->isLoggedIn() ? itsHandler->peerLabel() : std::string();
      {
        std::lock_guard<std::mutex> guard(itsPeer.itsLock);
        itsPeer.itsCommands.push_back(record);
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
      pugi::xml_node element = command.document_element();
      const std::string name = element ? element.name() : "Unknown";
      if (name == "Hang") {
        // Never answered; the connection stays up and keeps sending keep-alives.
        itsHanging = true;
        return 0;
      }
      if (name == "Fail") {
        // <Fail><code>n</code></Fail> fails with n (4242 by default).
        const int code = element.child("code").text().as_int(4242);
        setErrorMessage(qfErrorMessage(code, "The command failed."));
        return code;
      }
      // The reply: <NameResponse> holding the command's arguments, and who asked.
      pugi::xml_document reply;
      pugi::xml_node response = reply.append_child((name + "Response").c_str());
      for (pugi::xml_node child : element.children())
        if (std::string_view(child.name()) != "session")
          response.append_copy(child);
      qfXMLUtil::addTextChild(response, "user", record.user.c_str());
      qfXMLNetWriter stream(writer());
      qfXMLUtil::writeXMLChildren(reply, stream);
      stream.endDocument();
      return 0;
    }

    int32_t receiveData(const uint8_t* inData, uint32_t inLength, bool inIsLast) override {
      const int32_t result = qfNetResponse::receiveData(inData, inLength, inIsLast);
      if (itsHanging)
        setNextAction(next_none); // waits for good instead of sending its reply
      return result;
    }

  private:
    xmlTestCentral& itsPeer;
    uint16_t itsType;
    qfNetObjectHandler* itsHandler;
    bool itsHanging = false;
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
      pugi::xml_document schema;
      schema.load_string(kTestSchema, pugi::parse_default | pugi::parse_declaration);
      {
        qfXMLNetWriter stream(writer());
        qfXMLUtil::writeXMLChildren(schema, stream);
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
      std::set<std::string> names;
      for (uint32_t count = ioReader.getUInt32(); count > 0; --count)
        names.insert(ioReader.getConstString());
      {
        std::lock_guard<std::mutex> guard(itsPeer.itsLock);
        itsPeer.itsWSDLNamespaces.push_back(names);
      }
      if (names.count("unknown") != 0) {
        setErrorMessage(qfErrorMessage(4711, "Unknown namespace."));
        return 4711;
      }
      pugi::xml_document document;
      if (itsType == qfNOT_GetWSDL) {
        document.load_string(kTestSchema, pugi::parse_default | pugi::parse_declaration);
      } else {
        pugi::xml_node body = document.append_child("html").append_child("body");
        std::string text = "Commands";
        for (const std::string& name : names)
          text += " " + name;
        qfXMLUtil::addTextChild(body, "p", text.c_str());
      }
      qfXMLNetWriter stream(writer());
      qfXMLUtil::writeXMLChildren(document, stream);
      stream.endDocument();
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
      pugi::xml_document command;
      qfXMLUtil::readXMLTokenStream(ioReader, command);
      CommandRecord record;
      record.type = itsType;
      qfXMLUtil::printXML(command, record.xml);
      record.user = itsHandler->isLoggedIn() ? itsHandler->peerLabel() : std::string();
      ContentReply reply;
      {
        std::lock_guard<std::mutex> guard(itsPeer.itsLock);
        itsPeer.itsCommands.push_back(record);
        reply = itsPeer.itsContentReply;
      }
      if (reply.errorValue != 0) {
        setErrorMessage(qfErrorMessage(reply.errorValue, "The file is not available."));
        return reply.errorValue;
      }
      writer().putUInt32(static_cast<uint32_t>(reply.headers.size()));
      for (const auto& [name, value] : reply.headers) {
        writer().putString(name);
        writer().putString(value);
      }
      writer().putData(reply.content.data(), static_cast<uint32_t>(reply.content.size()));
      writer().putUInt8(0);
      return 0;
    }

    int32_t receiveData(const uint8_t* inData, uint32_t inLength, bool inIsLast) override {
      const int32_t result = qfNetResponse::receiveData(inData, inLength, inIsLast);
      if (itsHanging)
        setNextAction(next_none); // waits for good instead of sending its reply
      return result;
    }

  private:
    xmlTestCentral& itsPeer;
    uint16_t itsType;
    qfNetObjectHandler* itsHandler;
    bool itsHanging = false;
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
  std::atomic<uint32_t> itsKeepAliveMs{0};
  std::atomic<int> itsConnections{0};
  std::atomic<int> itsModelFetches{0};
  std::vector<std::set<std::string>> itsWSDLNamespaces;
  std::vector<std::unique_ptr<qfNetObjectHandler>> itsHandlers;
};
