// qfcClient: a small client of the central server's net-object requests, for the integration
// tests and the benchmark: connect, Login, XMLCommand (with or without session), the three
// WSDL requests, MFAUserLookup and the two content requests, each as the payload the web
// service sends. Messages the server pushes are answered and counted.
//
// A client owns its connection's handler; one thread uses a client at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include <pugixml.hpp>

#include "lattix/netobjects/qfNetConnect.h"
#include "lattix/netobjects/qfNetObjectHandler.h"
#include "lattix/xml/qfWSDL.h"

class qfcClient {
public:
  // Connects (Connect exchange included); throws qfException like connectToServer.
  qfcClient(const std::string& inAddress, uint16_t inPort);
  ~qfcClient();

  const ConnectInfo& connectInfo() const { return itsInfo; }
  qfNetObjectHandler& handler() { return *itsHandler; }

  // Each request throws qfException with the server's error value and text.
  void login(const std::string& inName, const std::string& inPassword,
             bool inWindowsAccount = false, uint32_t inClientKind = 6,
             const std::string& inClientAddress = "127.0.0.1");
  // Sends the XML text's root element as the command; the reply's nodes are appended to
  // outReply.
  void command(const std::string& inXml, pugi::xml_document& outReply,
               bool inWithoutSession = false, uint16_t inApiVersion = 1);
  // The same for a command element already in a tree.
  void command(pugi::xml_node inCommand, pugi::xml_document& outReply,
               bool inWithoutSession = false, uint16_t inApiVersion = 1);
  void wsdl(const std::set<std::string>& inNamespaces, pugi::xml_document& outDocument,
            bool inDescription = false);
  void wsdlInstance(qfWSDL& outModel, uint8_t inSelector = 1);
  struct Lookup {
    std::string userName, password, redirect;
    bool found = false;
  };
  Lookup mfaLookup(const std::string& inProvider, const std::map<std::string, std::string>& inArgs);
  // GetReportFile (inLogFile false) or GetLogFile.
  void content(const std::string& inXml, bool inLogFile,
               std::map<std::string, std::string>& outHeaders, std::string& outContent);

  // Messages the server pushed and this client answered.
  uint32_t messagesReceived() const { return *itsMessages; }
  std::string lastMessage() const;

private:
  ConnectInfo itsInfo;
  std::unique_ptr<qfNetObjectHandler> itsHandler;
  std::shared_ptr<std::atomic<uint32_t>> itsMessages = std::make_shared<std::atomic<uint32_t>>(0);
  std::shared_ptr<std::pair<std::mutex, std::string>> itsLastMessage =
      std::make_shared<std::pair<std::mutex, std::string>>();
};
