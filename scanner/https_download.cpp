#include "scanner/https_download.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include <zlib.h>

namespace tolvane {

HttpsResponse https_get(const QUrl &url, const HttpsGetOptions &options)
{
    HttpsResponse result;
    if (url.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) != 0) {
        result.error = QStringLiteral("refusing a URL that is not HTTPS: %1").arg(url.toString());
        return result;
    }

    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, options.user_agent);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setTransferTimeout(static_cast<int>(options.inactivity_timeout.count()));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    if (!options.extra_ca_certificates.isEmpty())
        tls.addCaCertificates(options.extra_ca_certificates);
    request.setSslConfiguration(tls);

    QNetworkReply *reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    bool cancelled = false;
    QTimer poll;
    if (options.cancelled) {
        poll.setInterval(100);
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (!cancelled && options.cancelled()) {
                cancelled = true;
                reply->abort();
            }
        });
        poll.start();
    }
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    poll.stop();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    result.status = status.isValid() ? status.toInt() : 0;
    result.content_type = reply->rawHeader("Content-Type");
    const QNetworkReply::NetworkError error = reply->error();

    if (cancelled) {
        result.error = QStringLiteral("download cancelled");
    } else if (error == QNetworkReply::InsecureRedirectError) {
        result.error = QStringLiteral("refused a redirect from HTTPS to plain HTTP");
    } else if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError) {
        // The inactivity timer aborts the reply, which Qt reports as a cancellation.
        result.error = QStringLiteral("timed out: no data for %1 s")
                           .arg(static_cast<double>(options.inactivity_timeout.count()) / 1000.0);
    } else if (result.status != 0 && (result.status < 200 || result.status > 299)) {
        const QString reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        result.error = reason.isEmpty() ? QString::number(result.status)
                                        : QStringLiteral("%1 %2").arg(result.status).arg(reason);
    } else if (error != QNetworkReply::NoError) {
        result.error = reply->errorString();
    } else {
        result.body = reply->readAll();
        result.ok = true;
    }
    delete reply;
    return result;
}

GunzipResult gunzip(const QByteArray &compressed)
{
    GunzipResult result;
    if (compressed.size() < 2 || static_cast<unsigned char>(compressed[0]) != 0x1f
        || static_cast<unsigned char>(compressed[1]) != 0x8b) {
        result.outcome = GunzipOutcome::NotGzip;
        result.error = QStringLiteral("not a gzip stream");
        return result;
    }

    z_stream zs {};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        result.outcome = GunzipOutcome::Corrupt;
        result.error = QStringLiteral("cannot start the decompressor");
        return result;
    }
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.constData()));
    zs.avail_in = static_cast<uInt>(compressed.size());

    QByteArray out;
    char chunk[1 << 16];
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef *>(chunk);
        zs.avail_out = sizeof chunk;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        out.append(chunk, static_cast<qsizetype>(sizeof chunk - zs.avail_out));
        if (rc == Z_STREAM_END) {
            // Another member may follow; trailing zero padding is tolerated.
            const auto *rest = zs.next_in;
            uInt left = zs.avail_in;
            while (left > 0 && *rest == 0) {
                ++rest;
                --left;
            }
            if (left >= 2 && rest[0] == 0x1f && rest[1] == 0x8b) {
                inflateReset(&zs);
                zs.next_in = const_cast<Bytef *>(rest);
                zs.avail_in = left;
                continue;
            }
            break;
        }
        if (rc == Z_OK)
            continue;
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
            result.outcome = GunzipOutcome::Truncated;
            result.error = QStringLiteral("compressed data ended before the end of the stream");
        } else if (rc == Z_DATA_ERROR && zs.msg
            && (qstrcmp(zs.msg, "incorrect data check") == 0 || qstrcmp(zs.msg, "incorrect length check") == 0)) {
            result.outcome = GunzipOutcome::NotGzip;
            result.error = QString::fromLatin1(zs.msg);
        } else {
            result.outcome = GunzipOutcome::Corrupt;
            result.error = QStringLiteral("corrupt compressed data: %1")
                               .arg(zs.msg ? QString::fromLatin1(zs.msg) : QString::number(rc));
        }
        inflateEnd(&zs);
        return result;
    }
    inflateEnd(&zs);
    result.data = std::move(out);
    return result;
}

}  // namespace tolvane
