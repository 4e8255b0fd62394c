/*
 * Keeps the agent's package records in a map keyed by the upper-case signature, guards them with
 * one lock, and persists them as a small XML file. load reads the former file (when set) and then
 * the current one through readStoreFile, parses each element with readRecord, inserts it, and
 * deletes the file it read. save builds the XML under the lock, then writes it without the lock to
 * an exclusively created ".new" file that is renamed over the store file. put evicts the other
 * records for the same originalFileName and deletes their package files, but only paths that
 * pathInsideFolder places strictly below the temporary folder. Statuses are mapped on the way out
 * and on the way in so that only installable and interrupted states persist.
 */
#include "qfupdater/uaUpdateStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <system_error>
#include <vector>

#include <pugixml.hpp>

#include "lattix/core/qfInfoLog.h"
#include "lattix/util/qfFdIO.h"
#include "lattix/util/qfStream.h"

namespace fs = std::filesystem;

namespace {

// The root and record element names of the XML file; load and save share them, so a rename here
// changes the file format.
constexpr const char* kRootName = "updates";
constexpr const char* kRecordName = "update";

// The whole value as a decimal number of type T, or false.
template <typename T> bool parseNumber(const char* inText, T& outValue) {
  // from_chars skips no whitespace and accepts no leading '+', and comparing theEnd with the
  // text's end also rejects trailing text. So "5x" fails, "4294967296" fails for uint32_t as out
  // of range, and "-1" fails for an unsigned type.
  std::string_view theText(inText);
  T theValue{};
  auto [theEnd, theError] =
      std::from_chars(theText.data(), theText.data() + theText.size(), theValue);
  if (theText.empty() || theError != std::errc() || theEnd != theText.data() + theText.size())
    return false;
  outValue = theValue;
  return true;
}

// The status a stored record comes back with: only "uploaded" and "interrupted" survive.
int statusFromFile(int inStatus) {
  // For example, a stored 3 or an unknown 77 reads back as 0, while 2 and 4 come back unchanged.
  return inStatus == us_uploaded || inStatus == us_interrupted ? inStatus : us_none;
}

// The inverse mapping for saving: an installation still running at save time is written as
// interrupted (3 becomes 4), and an upload in progress, like any other value, is written as 0.
int statusToFile(int inStatus) {
  switch (inStatus) {
  case us_uploaded:
  case us_interrupted:
    return inStatus;
  case us_installing:
    return us_interrupted;
  default:
    return us_none;
  }
}

// Reads one "update" element; false when a required attribute is missing or a number does
// not parse.
bool readRecord(pugi::xml_node inElement, uaUpdateRecord& outRecord) {
  // Five attributes are required. The three optional ones read as empty strings when absent, since
  // a missing pugixml attribute yields "" from value().
  pugi::xml_attribute theType = inElement.attribute("updateType");
  pugi::xml_attribute theName = inElement.attribute("originalFileName");
  pugi::xml_attribute theSignature = inElement.attribute("signature");
  pugi::xml_attribute theSize = inElement.attribute("fileSize");
  pugi::xml_attribute theStatus = inElement.attribute("updateStatus");
  if (!theType || !theName || !theSignature || !theSize || !theStatus)
    return false;
  // outRecord may already hold the parsed type when a later number fails. loadFile discards it in
  // that case and uses a fresh record for each element.
  int theStatusValue = 0;
  if (!parseNumber(theType.value(), outRecord.updateType) ||
      !parseNumber(theSize.value(), outRecord.fileSize) ||
      !parseNumber(theStatus.value(), theStatusValue))
    return false;
  outRecord.updateStatus = statusFromFile(theStatusValue);
  outRecord.originalFileName = theName.value();
  outRecord.signature = theSignature.value();
  outRecord.additionalArgs = inElement.attribute("additionalArgs").value();
  outRecord.tmpFileName = inElement.attribute("tmpFileName").value();
  outRecord.tmpDirName = inElement.attribute("tmpDirName").value();
  return true;
}

// The store file's content: a regular file of ours (never through a symbolic link, which
// anyone could plant in a shared temporary folder), of bounded size. False when unreadable.
bool readStoreFile(const fs::path& inPath, std::string& outText) {
  // O_NOFOLLOW makes open fail when the name itself is a symbolic link. O_NONBLOCK keeps open from
  // blocking on a planted FIFO, which the S_ISREG check then rejects.
  int theFd = ::open(inPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (theFd < 0)
    return false;
  struct stat theInfo {};
  // Reading needs all three conditions: a regular file, owned by the effective user, and no larger
  // than kMaxFileSize (16 MiB).
  bool theOk = ::fstat(theFd, &theInfo) == 0 && S_ISREG(theInfo.st_mode) &&
               theInfo.st_uid == ::geteuid() &&
               static_cast<uint64_t>(theInfo.st_size) <= uaUpdateStore::kMaxFileSize;
  if (theOk) {
    // The buffer is sized from fstat, so bytes added after the fstat call are not read.
    outText.resize(static_cast<size_t>(theInfo.st_size));
    size_t theDone = 0;
    // A file that ends before its size is as unreadable as a failed read.
    theOk =
        qfReadAll(theFd, outText.data(), outText.size(), theDone) == 0 && theDone == outText.size();
  }
  ::close(theFd);
  return theOk;
}

// Creates the store file afresh (readable by the owner only: it names paths and installer
// arguments) and writes inText. Refuses to follow or reuse an existing entry.
bool writeStoreFile(const fs::path& inPath, const std::string& inText) {
  // O_EXCL fails on any existing entry under the name, including a dangling symbolic link. The
  // mode gives the owner read and write access only, further limited by the umask.
  int theFd = ::open(inPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     S_IRUSR | S_IWUSR);
  if (theFd < 0)
    return false;
  bool theOk = qfWriteAll(theFd, inText.data(), inText.size()) == 0;
  // fsync runs before the caller's rename, so the data is on disk before the store name points at
  // it.
  if (theOk && ::fsync(theFd) != 0)
    theOk = false;
  if (::close(theFd) != 0)
    theOk = false;
  // Any failure unlinks the new file, so no partial file stays under the ".new" name.
  if (!theOk)
    ::unlink(inPath.c_str());
  return theOk;
}

} // namespace

namespace uaUpdateStoreDetail {

fs::path pathInsideFolder(const std::string& inPath, const fs::path& inFolder) {
  fs::path thePath(inPath);
  fs::path theName = thePath.filename();
  // Refuses empty and relative paths, and names whose last component is empty (as in "/srv/tmp/"),
  // "." or "..".
  if (inPath.empty() || !thePath.is_absolute() || theName.empty() || theName == "." ||
      theName == "..")
    return {};
  std::error_code theError;
  // weakly_canonical resolves symbolic links in the part that exists and removes "." and ".."
  // components. The folder is resolved as well, so that both sides of the comparison are in the
  // same form.
  fs::path theFolder = fs::weakly_canonical(inFolder, theError);
  if (theError || theFolder.empty())
    return {};
  // Only the parent is resolved: a symbolic link named by the last component stays the target
  // itself, and deleteRecordFiles inspects it with symlink_status rather than following it.
  fs::path theParent = fs::weakly_canonical(thePath.parent_path(), theError);
  if (theError)
    return {};
  fs::path theResolved = theParent / theName;
  // Compare whole components: "/tmpx/a" is not below "/tmp". A trailing empty component of
  // the folder ("/tmp/") does not count.
  std::vector<fs::path> theFolderParts;
  // Trace for the folder "/srv/tmp": parts "/", "srv", "tmp". "/srv/tmpx/a" gives "/", "srv",
  // "tmpx", "a", and the third part differs, so it is refused. "/srv/tmp" alone has no more parts
  // than the folder, so the <= test refuses it.
  for (const fs::path& thePart : theFolder)
    if (!thePart.empty())
      theFolderParts.push_back(thePart);
  std::vector<fs::path> theParts(theResolved.begin(), theResolved.end());
  if (theParts.size() <= theFolderParts.size() ||
      !std::equal(theFolderParts.begin(), theFolderParts.end(), theParts.begin()))
    return {};
  return theResolved;
}

} // namespace uaUpdateStoreDetail

fs::path uaUpdateStore::systemTempFolder() {
  std::error_code theError;
  fs::path theFolder = fs::temp_directory_path(theError);
  // Falls back to "/tmp" on an error or an empty result, so the store always has a folder.
  return theError || theFolder.empty() ? fs::path("/tmp") : theFolder;
}

// itsFilePath's initializer reads itsTempFolder. This works because members are initialized in
// declaration order, and itsTempFolder is declared first.
uaUpdateStore::uaUpdateStore(fs::path inTempFolder, fs::path inFilePath)
    : itsTempFolder(std::move(inTempFolder)),
      itsFilePath(inFilePath.empty() ? itsTempFolder / kFileName : std::move(inFilePath)) {}

void uaUpdateStore::load() {
  // The former file first: the current one, written later, wins for a signature in both.
  if (!itsFormerFilePath.empty() && itsFormerFilePath != itsFilePath) {
    struct stat theInfo {};
    if (::lstat(itsFormerFilePath.c_str(), &theInfo) == 0)
      loadFile(itsFormerFilePath);
  }
  loadFile(itsFilePath);
}

void uaUpdateStore::loadFile(const fs::path& inPath) {
  std::string theText;
  pugi::xml_document theDocument;
  // Malformed or non-UTF-8 text makes load_buffer fail. Nothing is added, but the file is still
  // deleted below.
  if (readStoreFile(inPath, theText) &&
      theDocument.load_buffer(theText.data(), theText.size(), pugi::parse_default,
                              pugi::encoding_utf8)) {
    qfStMutex theLock(itsLock);
    // A document without an "updates" root gives an empty node with no children, so nothing is
    // loaded. Comments and other non-element nodes are skipped.
    for (pugi::xml_node theElement : theDocument.child(kRootName).children()) {
      if (theElement.type() != pugi::node_element)
        continue;
      uaUpdateRecord theRecord;
      // insertLocked assigns over an existing key, so the later of two elements with the same
      // signature wins.
      if (readRecord(theElement, theRecord))
        insertLocked(theRecord);
    }
  }
  // Gone also when unreadable, so that a crash before the next save leaves no stale file.
  qfStream::deleteFile(inPath.string());
}

void uaUpdateStore::save() {
  pugi::xml_document theDocument;
  {
    // The lock covers only the copy into the XML tree. Disk writes happen after it is released, so
    // other threads are not held up by I/O.
    qfStMutex theLock(itsLock);
    if (!itsRecords.empty()) {
      pugi::xml_node theDeclaration = theDocument.append_child(pugi::node_declaration);
      theDeclaration.append_attribute("version") = "1.0";
      theDeclaration.append_attribute("encoding") = "utf-8";
      pugi::xml_node theRoot = theDocument.append_child(kRootName);
      for (const auto& [theSignature, theRecord] : itsRecords) {
        pugi::xml_node theElement = theRoot.append_child(kRecordName);
        theElement.append_attribute("updateType") = theRecord.updateType;
        theElement.append_attribute("originalFileName") = theRecord.originalFileName.c_str();
        theElement.append_attribute("additionalArgs") = theRecord.additionalArgs.c_str();
        theElement.append_attribute("signature") = theRecord.signature.c_str();
        // fileSize is uint32_t; the cast picks pugixml's unsigned overload, so 4294967295 is
        // written as that value.
        theElement.append_attribute("fileSize") = static_cast<unsigned int>(theRecord.fileSize);
        theElement.append_attribute("updateStatus") = statusToFile(theRecord.updateStatus);
        theElement.append_attribute("tmpFileName") = theRecord.tmpFileName.c_str();
        theElement.append_attribute("tmpDirName") = theRecord.tmpDirName.c_str();
      }
    }
  }
  // An empty store produces no nodes, so the old file is removed instead of being replaced with an
  // empty document.
  if (!theDocument.first_child()) {
    qfStream::deleteFile(itsFilePath.string());
    return;
  }
  // The text is collected in memory so that writeStoreFile can write it through its own exclusive
  // open instead of letting pugixml open the path.
  struct stringWriter : pugi::xml_writer {
    void write(const void* inData, size_t inSize) override {
      itsText.append(static_cast<const char*>(inData), inSize);
    }
    std::string itsText;
  } theWriter;
  theDocument.save(theWriter, "  ", pugi::format_default, pugi::encoding_utf8);
  // Written under a new name and moved into place, so that a crash at any moment leaves the
  // previous file or the new one, never half of one. A failed write is dropped.
  fs::path theNewPath = itsFilePath;
  // A ".new" file left by an earlier crash is unlinked first; otherwise O_EXCL would refuse every
  // later save.
  theNewPath += ".new";
  ::unlink(theNewPath.c_str());
  // rename replaces whatever entry holds the store name, including a symbolic link, without
  // writing through it, so a link's target is never changed.
  if (!writeStoreFile(theNewPath, theWriter.itsText) ||
      ::rename(theNewPath.c_str(), itsFilePath.c_str()) != 0)
    ::unlink(theNewPath.c_str());
}

// Only ASCII a–z are changed: "abcdef01" becomes "ABCDEF01", and other bytes pass through
// unchanged.
std::string uaUpdateStore::canonicalSignature(std::string_view inSignature) {
  std::string theText(inSignature);
  for (char& theChar : theText)
    if (theChar >= 'a' && theChar <= 'z')
      theChar = static_cast<char>(theChar - 'a' + 'A');
  return theText;
}

bool uaUpdateStore::lookup(const std::string& inSignature, uaUpdateRecord& outRecord) const {
  qfStMutex theLock(itsLock);
  auto theEntry = itsRecords.find(canonicalSignature(inSignature));
  if (theEntry == itsRecords.end()) {
    // The out record is reset so that a caller never sees fields from an earlier lookup after a
    // miss.
    outRecord = uaUpdateRecord();
    return false;
  }
  outRecord = theEntry->second;
  return true;
}

void uaUpdateStore::setStatus(const std::string& inSignature, int inStatus) {
  qfStMutex theLock(itsLock);
  auto theEntry = itsRecords.find(canonicalSignature(inSignature));
  // The status is stored as given; mapping happens only in save and in load.
  if (theEntry != itsRecords.end())
    theEntry->second.updateStatus = inStatus;
}

void uaUpdateStore::put(const uaUpdateRecord& inRecord) {
  // A record with an empty signature has no key, so it is rejected before any record is evicted.
  if (inRecord.signature.empty()) {
    qfAssert(false);
    return;
  }
  qfStMutex theLock(itsLock);
  const std::string theKey = canonicalSignature(inRecord.signature);
  // Erasing uses the iterator that erase returns. A record with the same key is skipped here and
  // overwritten by insertLocked, so putting a record again never deletes its own files.
  for (auto theEntry = itsRecords.begin(); theEntry != itsRecords.end();) {
    if (theEntry->second.originalFileName == inRecord.originalFileName &&
        theEntry->first != theKey) {
      // The files are deleted while the lock is held, so no other thread sees the record gone
      // while its files still exist.
      deleteRecordFiles(theEntry->second, inRecord);
      theEntry = itsRecords.erase(theEntry);
    } else {
      ++theEntry;
    }
  }
  insertLocked(inRecord);
}

std::vector<uaUpdateRecord> uaUpdateStore::records() const {
  qfStMutex theLock(itsLock);
  std::vector<uaUpdateRecord> theRecords;
  for (const auto& [theSignature, theRecord] : itsRecords)
    theRecords.push_back(theRecord);
  return theRecords;
}

size_t uaUpdateStore::size() const {
  qfStMutex theLock(itsLock);
  return itsRecords.size();
}

void uaUpdateStore::insertLocked(const uaUpdateRecord& inRecord) {
  if (inRecord.signature.empty())
    return;
  uaUpdateRecord theRecord = inRecord;
  // The stored signature and the map key are both upper case, so lookup, records and save all
  // report the canonical form.
  theRecord.signature = canonicalSignature(inRecord.signature);
  std::string theKey = theRecord.signature;
  itsRecords.insert_or_assign(std::move(theKey), std::move(theRecord));
}

void uaUpdateStore::deleteRecordFiles(const uaUpdateRecord& inOld, const uaUpdateRecord& inNew) {
  auto theTarget = [&](const std::string& inPath) -> fs::path {
    // A path the new record still uses is left alone. For example, an old and a new record sharing
    // one package file keep that file.
    if (inPath.empty() || inPath == inNew.tmpFileName || inPath == inNew.tmpDirName)
      return {};
    fs::path theResolved = uaUpdateStoreDetail::pathInsideFolder(inPath, itsTempFolder);
    if (theResolved.empty())
      qfInfoLog::get().logFormat(2, "Not deleting \"%s\": it is outside the temporary folder.",
                                 inPath.c_str());
    return theResolved;
  };
  std::error_code theError;
  // symlink_status does not follow links, so a link is removed as itself, never its target.
  // Directories are left to the branch below.
  if (fs::path theFile = theTarget(inOld.tmpFileName); !theFile.empty()) {
    fs::file_status theStatus = fs::symlink_status(theFile, theError);
    if (!theError && fs::exists(theStatus) && !fs::is_directory(theStatus))
      qfStream::deleteFile(theFile.string());
  }
  if (fs::path theDir = theTarget(inOld.tmpDirName); !theDir.empty()) {
    // A symbolic link is never taken for the package's directory.
    if (fs::is_directory(fs::symlink_status(theDir, theError)) && !theError)
      qfStream::removeDirectoryTree(theDir.string());
  }
}
