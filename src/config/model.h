// Configuration records, defined once for both forms: the runtime form carries the PEM texts
// that loading adds, the file form (for the display) is the same records without them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// A list that may be absent (null when written back) or present, possibly empty.
template <class T>
using List = std::optional<std::vector<T>>;

// A member that the file format gained later: absent unless the file gives it (a null value is
// no value), and written back, in the display and the hand-off text, only when present. Such
// members follow a record's first members, so a file that gives none is shown and handed off
// byte for byte as before.
template <class T>
struct Extra : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;
};

// Loaded: the runtime form, with the texts loading adds. File: what a configuration file says.
enum class Form { Loaded, File };

// Each record lists its members once, in order, as (JSON key, field name, member); the JSON
// reader, the writers and the field-name form all walk this list. Members of the loaded texts
// are walked only in the runtime form; in the file form they stay empty and unseen.
template <Form F>
struct CertItemOf {
  std::string CertFile;
  std::string CertPem;

  template <class S, class V>
  static void eachField(S& s, V&& v) {
    v("cert", "CertFile", s.CertFile);
    if constexpr (F == Form::Loaded) v("cert_pem", "CertPem", s.CertPem);
  }
};

template <Form F>
struct CertKeyPairOf {
  std::string CertFile;
  std::string KeyFile;
  std::string CertPem;
  std::string KeyPem;
  std::string Passphrase;

  template <class S, class V>
  static void eachField(S& s, V&& v) {
    v("cert", "CertFile", s.CertFile);
    v("key", "KeyFile", s.KeyFile);
    if constexpr (F == Form::Loaded) {
      v("cert_pem", "CertPem", s.CertPem);
      v("key_pem", "KeyPem", s.KeyPem);
    }
    v("passphrase", "Passphrase", s.Passphrase);
  }
};

// Client identity rules of a listen side: the client's certificate must match one listed value.
struct AllowRules {
  Extra<std::vector<std::string>> CN;
  Extra<std::vector<std::string>> OU;
  Extra<std::vector<std::string>> DNS;
  Extra<std::vector<std::string>> URI;
  Extra<std::vector<std::string>> Email;

  template <class S, class V>
  static void eachField(S& s, V&& v) {
    v("cn", "CN", s.CN);
    v("ou", "OU", s.OU);
    v("dns", "DNS", s.DNS);
    v("uri", "URI", s.URI);
    v("email", "Email", s.Email);
  }
};

template <Form F>
struct TCPListenOf {
  std::string Addr;
  int32_t Port = 0;
  List<CertKeyPairOf<F>> Certs;
  std::string ClientAuth;
  std::string ClientVerify;
  List<std::string> CACerts;
  List<CertItemOf<F>> CADatas;
  std::string Custom;
  Extra<int32_t> HandshakeTimeout;  // seconds; 0 or absent: 60; -1: none
  Extra<int32_t> IdleTimeout;       // seconds; 0 or absent: none
  Extra<int32_t> MaxConnections;    // over all workers; 0 or absent: none
  Extra<AllowRules> Allow;
  Extra<std::string> ProxyProtocol;  // the header expected first: "" or absent none, "v1", "v2", "any"

  template <class S, class V>
  static void eachField(S& s, V&& v) {
    v("address", "Addr", s.Addr);
    v("port", "Port", s.Port);
    v("certs", "Certs", s.Certs);
    v("client-auth", "ClientAuth", s.ClientAuth);
    v("client-verify", "ClientVerify", s.ClientVerify);
    v("ca", "CACerts", s.CACerts);
    if constexpr (F == Form::Loaded) v("ca_pem", "CADatas", s.CADatas);
    v("custom", "Custom", s.Custom);
    v("handshake-timeout", "HandshakeTimeout", s.HandshakeTimeout);
    v("idle-timeout", "IdleTimeout", s.IdleTimeout);
    v("max-connections", "MaxConnections", s.MaxConnections);
    v("allow", "Allow", s.Allow);
    v("proxy-protocol", "ProxyProtocol", s.ProxyProtocol);
  }
};

// An "address" and "port" pair of its own: a further backend of a connect side, the metrics
// endpoint.
struct AddressPort {
  std::string Addr;
  int32_t Port = 0;

  template <class S, class V>
  static void eachField(S& s, V&& v) {
    v("address", "Addr", s.Addr);
    v("port", "Port", s.Port);
  }
};
using BackendAddress = AddressPort;

template <Form F>
struct TCPConnectOf {
  std::string Addr;
  int32_t Port = 0;
  int32_t Timeout = 0;
  bool ConnectTLS = false;
  std::string ServerName;
  List<CertKeyPairOf<F>> Certs;
  std::string ServerVerify;
  List<std::string> CACerts;
  List<CertItemOf<F>> CADatas;
  std::string Custom;
  Extra<std::string> ProxyProtocol;  // the header sent first: "" or absent none, "v1", "v2"
  Extra<std::vector<BackendAddress>> Backends;  // after Addr and Port, which stay the first
  Extra<std::string> Balance;        // "failover" (absent, ""), "round-robin", "least-connections"
  Extra<int32_t> CheckInterval;      // seconds between health checks; 0 or absent: none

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
    if constexpr (F == Form::Loaded) v("ca_pem", "CADatas", s.CADatas);
    v("custom", "Custom", s.Custom);
    v("proxy-protocol", "ProxyProtocol", s.ProxyProtocol);
    v("backends", "Backends", s.Backends);
    v("balance", "Balance", s.Balance);
    v("check-interval", "CheckInterval", s.CheckInterval);
  }
};

// The tunnel label "<listen address:port -> connect address:port>".
std::string tunnelLabel(const std::string& listenAddr, int32_t listenPort, const std::string& connectAddr,
                        int32_t connectPort);

template <Form F>
struct TunnelOf {
  TCPListenOf<F> Listen;
  TCPConnectOf<F> Connect;

  std::string Name() const { return tunnelLabel(Listen.Addr, Listen.Port, Connect.Addr, Connect.Port); }

  template <class S, class V>
  static void eachField(S& s, V&& v) {
    v("listen", "Listen", s.Listen);
    v("connect", "Connect", s.Connect);
  }
};

// The metrics endpoint's address: port 0 or none means no endpoint; an empty address 127.0.0.1.
using MetricsEndpoint = AddressPort;

template <Form F>
struct ConfigOf {
  std::string User;
  std::string Group;
  List<TunnelOf<F>> Tunnels;
  Extra<int32_t> DrainTimeout;  // seconds after a graceful stop; 0 or absent: none
  Extra<int32_t> Workers;       // worker processes; 0 or absent: one per CPU of the affinity mask
  Extra<std::string> AccessLog;  // "" or absent: none; "text" or "json"
  Extra<MetricsEndpoint> Metrics;

  // Four spaces per level (the writer cannot fail: invalid UTF-8 becomes U+FFFD).
  std::string String() const;

  template <class S, class V>
  static void eachField(S& s, V&& v) {
    v("user", "User", s.User);
    v("group", "Group", s.Group);
    v("tunnels", "Tunnels", s.Tunnels);
    v("drain-timeout", "DrainTimeout", s.DrainTimeout);
    v("workers", "Workers", s.Workers);
    v("access-log", "AccessLog", s.AccessLog);
    v("metrics", "Metrics", s.Metrics);
  }
};

using CertItem = CertItemOf<Form::Loaded>;
using CertKeyPair = CertKeyPairOf<Form::Loaded>;
using TCPListen = TCPListenOf<Form::Loaded>;
using TCPConnect = TCPConnectOf<Form::Loaded>;
using Tunnel = TunnelOf<Form::Loaded>;
using Config = ConfigOf<Form::Loaded>;

// The file form: only the configuration display uses it.
using FileConfig = ConfigOf<Form::File>;

}  // namespace qm
