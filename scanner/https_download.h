#pragma once

#include "scanner/update_result.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QIODevice>
#include <QList>
#include <QProcessEnvironment>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <optional>

namespace tolvane {

// A proxy for HTTPS requests, as the environment names it.
struct ProxySetting {
    QString host;
    quint16 port = 0;
    QString user;
    QString password;
    friend bool operator==(const ProxySetting &, const ProxySetting &) = default;
};

// The proxy for `url` from https_proxy (or HTTPS_PROXY), unless no_proxy (or
// NO_PROXY) names its host: "*", a host, a domain with or without a leading dot,
// optionally with ":port". A value without a scheme counts as http://; no port
// means 80 (1080 for socks URLs, which are not supported and give nothing).
std::optional<ProxySetting> proxy_for(const QUrl &url, const QProcessEnvironment &env);

struct HttpsGetOptions {
    QByteArray user_agent;
    // Longest wait for the connection or for the next data, not for the whole transfer.
    std::chrono::milliseconds inactivity_timeout { 60000 };
    // Trusted in addition to the system's authorities (tests bring their own CA).
    QList<QSslCertificate> extra_ca_certificates;
    // Polled several times a second while the request runs; answering true aborts it.
    std::function<bool()> cancelled;
    // Largest body taken: a larger Content-Length is refused before any byte is read,
    // and a body without one is stopped once it passes the limit. Negative: no limit.
    qint64 max_bytes = -1;
    // Where the proxy settings come from (proxy_for); empty: no proxy.
    QProcessEnvironment environment;
    // A transfer that brings fewer than min_bytes_per_second on average over any
    // rate_window is given up: a mirror that trickles would otherwise take days.
    qint64 min_bytes_per_second = 1024;
    std::chrono::milliseconds rate_window { 60000 };
    // The end of the whole update this transfer belongs to; passing it stops the transfer.
    QDeadlineTimer deadline { QDeadlineTimer::Forever };
    UpdateReason deadline_reason = UpdateReason::of(UpdateReason::Cancelled);  // the failure then
};

// How much of an error page (a status outside 2xx) is read before the transfer is
// given up; the page is never used, and one that never ends must not hold the update.
constexpr qint64 kMaxErrorBodyBytes = 64 * 1024;

struct HttpsResponse {
    bool ok = false;
    UpdateReason error;  // why it failed (Described: as the network stack or the server put it)
    int status = 0;
    QByteArray content_type;  // the raw Content-Type header value
    qint64 size = 0;  // body bytes written to the sink
    bool used_proxy = false;
    bool host_not_found = false;  // the name did not resolve: likely no network
    bool sink_failed = false;  // writing the body failed (a full disk)
};

// One blocking GET in a local event loop on the calling thread; the body is written
// to `sink` as it arrives, never held whole in memory. Redirects are followed but
// never from HTTPS to plain HTTP; certificates are always verified; a status outside
// 2xx is a failure, but a network or TLS error on the way (say after a redirect)
// is reported rather than the status of the redirect. The caller's thread must not
// be in the middle of a Qt event it cannot re-enter (only worker threads call it).
HttpsResponse https_get(const QUrl &url, const HttpsGetOptions &options, QIODevice &sink);

enum class GunzipOutcome { Ok, NotGzip, Truncated, Corrupt, TooLarge, Failed };

struct GunzipResult {
    GunzipOutcome outcome = GunzipOutcome::Ok;
    QByteArray data;
    UpdateReason error;
};

// Decompresses a gzip stream (several members in a row are joined). A wrong magic
// number or a failed checksum or length check means "not gzip"; a stream that
// ends early or holds broken deflate data is a failure of its own; so is output
// beyond max_output bytes (negative: no limit).
GunzipResult gunzip(const QByteArray &compressed, qint64 max_output = -1);

// The same from one device to another in small pieces, checking `cancelled` between
// them (a cancel or a failed write gives Failed). `data` of the result stays empty.
GunzipResult gunzip_stream(
    QIODevice &in, QIODevice &out, qint64 max_output = -1, const std::function<bool()> &cancelled = {});

}  // namespace tolvane
