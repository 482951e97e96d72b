// Configuration records: the runtime form with loaded PEM texts, and the file form for display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace qm {

// A list that may be absent (null when written back) or present, possibly empty.
template <class T>
using List = std::optional<std::vector<T>>;

// Each record lists its members once, in order, as (JSON key, field name, member); the JSON
// reader, the writers and the field-name form all walk this list.
struct CertItem {
  std::string CertFile;
  std::string CertPem;

  template <class S, class V>
  static void eachField(S& s, V&& v) {
    v("cert", "CertFile", s.CertFile);
    v("cert_pem", "CertPem", s.CertPem);
  }
};

struct CertKeyPair {
  std::string CertFile;
  std::string KeyFile;
  std::string CertPem;
  std::string KeyPem;
  std::string Passphrase;

  template <class S, class V>
  static void eachField(S& s, V&& v) {
    v("cert", "CertFile", s.CertFile);
    v("key", "KeyFile", s.KeyFile);
    v("cert_pem", "CertPem", s.CertPem);
    v("key_pem", "KeyPem", s.KeyPem);
    v("passphrase", "Passphrase", s.Passphrase);
  }
};

struct TCPListen {
  std::string Addr;
  int32_t Port = 0;
  List<CertKeyPair> Certs;
  std::string ClientAuth;
  std::string ClientVerify;
  List<std::string> CACerts;
  List<CertItem> CADatas;
  std::string Custom;

  template <class S, class V>
  static void eachField(S& s, V&& v) {
    v("address", "Addr", s.Addr);
    v("port", "Port", s.Port);
    v("certs", "Certs", s.Certs);
    v("client-auth", "ClientAuth", s.ClientAuth);
    v("client-verify", "ClientVerify", s.ClientVerify);
    v("ca", "CACerts", s.CACerts);
    v("ca_pem", "CADatas", s.CADatas);
    v("custom", "Custom", s.Custom);
  }
};

struct TCPConnect {
  std::string Addr;
  int32_t Port = 0;
  int32_t Timeout = 0;
  bool ConnectTLS = false;
  std::string ServerName;
  List<CertKeyPair> Certs;
  std::string ServerVerify;
  List<std::string> CACerts;
  List<CertItem> CADatas;
  std::string Custom;

  template <class S, class V>
  static void eachField(S& s, V&& v) {
    v("address", "Addr", s.Addr);
    v("port", "Port", s.Port);
    v("timeout", "Timeout", s.Timeout);
    v("tls", "ConnectTLS", s.ConnectTLS);
    v("server-name", "ServerName", s.ServerName);
    v("certs", "Certs", s.Certs);
    v("server-verify", "ServerVerify", s.ServerVerify);
    v("ca", "CACerts", s.CACerts);
    v("ca_pem", "CADatas", s.CADatas);
    v("custom", "Custom", s.Custom);
  }
};

struct Tunnel {
  TCPListen Listen;
  TCPConnect Connect;

  // The tunnel label "<listen address:port -> connect address:port>".
  std::string Name() const;

  template <class S, class V>
  static void eachField(S& s, V&& v) {
    v("listen", "Listen", s.Listen);
    v("connect", "Connect", s.Connect);
  }
};

struct Config {
  std::string User;
  std::string Group;
  List<Tunnel> Tunnels;

  // Reads the configuration file at path (status, whole read, preprocessing, decoding).
  Error ReadConfigFile(const std::string& path);
  // Four spaces per level; the field-name form if the JSON cannot be produced.
  std::string String() const;

  template <class S, class V>
  static void eachField(S& s, V&& v) {
    v("user", "User", s.User);
    v("group", "Group", s.Group);
    v("tunnels", "Tunnels", s.Tunnels);
  }
};

// File form: the same members without the loaded texts; only the configuration display uses it.
struct _CertKeyPair {
  std::string CertFile;
  std::string KeyFile;
  std::string Passphrase;

  template <class S, class V>
  static void eachField(S& s, V&& v) {
    v("cert", "CertFile", s.CertFile);
    v("key", "KeyFile", s.KeyFile);
    v("passphrase", "Passphrase", s.Passphrase);
  }
};

struct _TCPListen {
  std::string Addr;
  int32_t Port = 0;
  List<_CertKeyPair> Certs;
  std::string ClientAuth;
  std::string ClientVerify;
  List<std::string> CACerts;
  std::string Custom;

  template <class S, class V>
  static void eachField(S& s, V&& v) {
    v("address", "Addr", s.Addr);
    v("port", "Port", s.Port);
    v("certs", "Certs", s.Certs);
    v("client-auth", "ClientAuth", s.ClientAuth);
    v("client-verify", "ClientVerify", s.ClientVerify);
    v("ca", "CACerts", s.CACerts);
    v("custom", "Custom", s.Custom);
  }
};

struct _TCPConnect {
  std::string Addr;
  int32_t Port = 0;
  int32_t Timeout = 0;
  bool ConnectTLS = false;
  std::string ServerName;
  List<_CertKeyPair> Certs;
  std::string ServerVerify;
  List<std::string> CACerts;
  std::string Custom;

  template <class S, class V>
  static void eachField(S& s, V&& v) {
    v("address", "Addr", s.Addr);
    v("port", "Port", s.Port);
    v("timeout", "Timeout", s.Timeout);
    v("tls", "ConnectTLS", s.ConnectTLS);
    v("server-name", "ServerName", s.ServerName);
    v("certs", "Certs", s.Certs);
    v("server-verify", "ServerVerify", s.ServerVerify);
    v("ca", "CACerts", s.CACerts);
    v("custom", "Custom", s.Custom);
  }
};

struct _Tunnel {
  _TCPListen Listen;
  _TCPConnect Connect;

  template <class S, class V>
  static void eachField(S& s, V&& v) {
    v("listen", "Listen", s.Listen);
    v("connect", "Connect", s.Connect);
  }
};

struct _Config {
  std::string User;
  std::string Group;
  List<_Tunnel> Tunnels;

  template <class S, class V>
  static void eachField(S& s, V&& v) {
    v("user", "User", s.User);
    v("group", "Group", s.Group);
    v("tunnels", "Tunnels", s.Tunnels);
  }
};

// The process-wide configuration and the path it was read from; written by the main task during
// start-up only, read-only once tunnels run.
extern Config configuration;
extern std::string configFile;

}  // namespace qm
