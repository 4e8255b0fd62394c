#pragma once

// "qfcentral agent HOST:PORT <command> ...": the central server's side of the update agent
// protocol, run from the command line. inArgs are the words after "agent". Returns the
// process exit code.
int qfcAgentMain(int inArgc, char** inArgv);
