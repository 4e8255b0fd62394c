// qfPlaintextPolicy: whether a client connection accepts a server that answers without
// encryption, where qfConnectLimits::allowUnencrypted leaves it open. The process frame
// installs one for as long as it lives (a server's "AllowPlaintextServer" preference); with
// none installed such servers are refused.
#pragma once

class qfPlaintextPolicy {
public:
  // Asked at every connection attempt that leaves the choice open.
  virtual bool plaintextServersAllowed() = 0;

  // The installed policy's answer; false without one.
  static bool allowed();
  // Installs the policy; remove takes it away again if it is still the installed one.
  static void install(qfPlaintextPolicy* inPolicy);
  static void remove(qfPlaintextPolicy* inPolicy);

protected:
  ~qfPlaintextPolicy() = default;
};
