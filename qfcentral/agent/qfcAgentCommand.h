#pragma once

// "qfcentral agent HOST:PORT <command> [then <command>]...": the central server's side of the
// update agent protocol, run from the command line. One connection carries every command in
// the order given; each prints one line with its outcome ("<command>: ok ..." or
// "<command>: error <value>: <text>"). Exit code 0 when every request succeeded, 1 when one
// was refused, 2 for a usage or connection error. inArgv are the words after "agent".
//
// Commands:
//   login FINGERPRINT [--user NAME] [--keep-alive MS] [--receive-timeout MS]
//   connect-info
//   service-version SERVICE
//   package-info SIGNATURE
//   upload FILE PACKAGE-OPTIONS        upload only (UploadToServer)
//   update FILE PACKAGE-OPTIONS        upload and install (Update)
//   update-server SIGNATURE            install an uploaded package
//   update-self FILE PACKAGE-OPTIONS   a new program for the agent's own service
//   crash-dump
// PACKAGE-OPTIONS: --key PEM (sign the file) or --signature HEX; --type N (default 3);
//   --name NAME (default the file's name); --args TEXT; --local (send no data: the agent
//   takes FILE, given as an absolute path, as a package already on its host); --size N
//   (announce N bytes); --truncate N (send only the first N bytes); --service NAME
//   (update-self, default "Quillfen Updater").
// "qfcentral agent sign FILE --key PEM" prints a file's signature without connecting.
int qfcAgentMain(int inArgc, char** inArgv);
