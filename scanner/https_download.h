#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>

namespace tolvane {

struct HttpsGetOptions {
    QByteArray user_agent;
    // Longest wait for the connection or for the next data, not for the whole transfer.
    std::chrono::milliseconds inactivity_timeout { 60000 };
    // Trusted in addition to the system's authorities (tests bring their own CA).
    QList<QSslCertificate> extra_ca_certificates;
    // Polled while the request runs; answering true aborts it.
    std::function<bool()> cancelled;
};

struct HttpsResponse {
    bool ok = false;
    QString error;  // why it failed, as the network stack or the server put it
    int status = 0;
    QByteArray content_type;  // the raw Content-Type header value
    QByteArray body;
};

// One blocking GET in a local event loop on the calling thread. Redirects are
// followed but never from HTTPS to plain HTTP; certificates are always verified;
// a status outside 2xx is a failure. The caller's thread must not be in the
// middle of a Qt event it cannot re-enter (it is only called on worker threads).
HttpsResponse https_get(const QUrl &url, const HttpsGetOptions &options);

enum class GunzipOutcome { Ok, NotGzip, Truncated, Corrupt };

struct GunzipResult {
    GunzipOutcome outcome = GunzipOutcome::Ok;
    QByteArray data;
    QString error;
};

// Decompresses a gzip stream (several members in a row are joined). A wrong magic
// number or a failed checksum or length check means "not gzip"; a stream that
// ends early or holds broken deflate data is a failure of its own.
GunzipResult gunzip(const QByteArray &compressed);

}  // namespace tolvane
