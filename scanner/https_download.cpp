/*
 * Downloads over HTTPS into a caller's device and unpacks gzip data, in bounded pieces. https_get
 * blocks in a local event loop while signal handlers move the body to the sink and a timer checks
 * cancellation, the deadline and the transfer rate; whichever handler objects first records its
 * reason and aborts the reply. Proxies come from the environment through proxy_for, asked again
 * for each connection's target. gunzip and gunzip_stream share one zlib loop, inflate_members, and
 * differ in where they read and write. Output limits are checked before a piece is handed on, so a
 * receiver does not get more than its limit.
 */
#include "scanner/https_download.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QTimer>

#include <zlib.h>

#include <deque>

namespace tolvane {

namespace {

// 64 KiB, the piece size for body reads and for both sides of the decompressor.
constexpr qint64 kChunk = 1 << 16;

// The lower-case name wins. A variable that is set but empty counts as unset, so the upper-case
// one is then used.
QString env_first(const QProcessEnvironment &env, const char *lower, const char *upper)
{
    const QString value = env.value(QString::fromLatin1(lower));
    return value.isEmpty() ? env.value(QString::fromLatin1(upper)) : value;
}

// Tells whether no_proxy exempts the URL's host. An entry covers the host itself and its
// subdomains: "example.org" matches "db.example.org" but not "myexample.org", because the suffix
// is compared with a dot in front. A URL without a port counts as 443.
bool bypassed(const QUrl &url, const QString &no_proxy)
{
    const QString host = url.host().toLower();
    const int port = url.port(443);
    for (QString entry : no_proxy.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        entry = entry.trimmed().toLower();
        if (entry == QLatin1String("*"))
            return true;
        // -1 means the entry holds for every port; "example.org:8443" leaves port 443 of the same
        // host on the proxy.
        int entry_port = -1;
        // "host:port", but not a bare IPv6 address.
        if (const qsizetype colon = entry.lastIndexOf(QLatin1Char(':'));
            colon > 0 && entry.count(QLatin1Char(':')) == 1) {
            entry_port = entry.mid(colon + 1).toInt();
            entry = entry.left(colon);
        }
        // ".example.org" is treated like "example.org", so it covers the bare domain too.
        while (entry.startsWith(QLatin1Char('.')))
            entry.remove(0, 1);
        if (entry.isEmpty() || (entry_port >= 0 && entry_port != port))
            continue;
        if (host == entry || host.endsWith(QLatin1Char('.') + entry))
            return true;
    }
    return false;
}

// Proxies the environment names, for each request (redirects included).
class EnvironmentProxyFactory : public QNetworkProxyFactory {
public:
    // `used` is kept as a reference and set when a proxy is handed out, so it must outlive the
    // factory.
    EnvironmentProxyFactory(QProcessEnvironment env, bool &used)
        : _env(std::move(env))
        , _used(used)
    {
    }
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery &query) override
    {
        // A query may carry just a peer host and port. An https URL is then built around them,
        // since proxy_for matches no_proxy against a URL's host and port.
        QUrl url = query.url();
        if (!url.isValid() || url.host().isEmpty()) {
            url = QUrl(QStringLiteral("https://placeholder"));
            url.setHost(query.peerHostName());
            url.setPort(query.peerPort());
        }
        const std::optional<ProxySetting> p = proxy_for(url, _env);
        if (!p)
            return { QNetworkProxy(QNetworkProxy::NoProxy) };
        _used = true;
        return { QNetworkProxy(QNetworkProxy::HttpProxy, p->host, p->port, p->user, p->password) };
    }

private:
    QProcessEnvironment _env;
    bool &_used;
};

// Carries the limit that was exceeded, not the size that was met.
UpdateReason too_large(qint64 limit)
{
    UpdateReason r = UpdateReason::of(UpdateReason::TooLarge);
    r.bytes = limit;
    return r;
}

UpdateReason cancel_reason()
{
    return UpdateReason::of(UpdateReason::Cancelled);
}

// The server's own words: its status and reason phrase.
UpdateReason status_text(const QNetworkReply &reply, int status)
{
    // HTTP/2 has no reason phrase, so the status number may stand alone.
    const QString reason = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    return UpdateReason::described(
        reason.isEmpty() ? QString::number(status) : QStringLiteral("%1 %2").arg(status).arg(reason));
}

}  // namespace

// An empty result means a direct connection, whether no proxy is set, no_proxy exempts the host or
// the value cannot be used. freshclam's configuration is built from the same answer, so a change
// here affects both ways of downloading.
std::optional<ProxySetting> proxy_for(const QUrl &url, const QProcessEnvironment &env)
{
    QString value = env_first(env, "https_proxy", "HTTPS_PROXY").trimmed();
    if (value.isEmpty())
        return std::nullopt;
    if (bypassed(url, env_first(env, "no_proxy", "NO_PROXY")))
        return std::nullopt;
    if (!value.contains(QStringLiteral("://")))
        value.prepend(QStringLiteral("http://"));
    const QUrl proxy(value);
    // Only plain HTTP proxies (CONNECT) are spoken.
    if (!proxy.isValid() || proxy.scheme().toLower() != QLatin1String("http") || proxy.host().isEmpty())
        return std::nullopt;
    ProxySetting s;
    s.host = proxy.host();
    // The default of curl, which freshclam uses for the same setting.
    s.port = static_cast<quint16>(proxy.port(1080));
    // Credentials are percent-encoded in a URL; "a%40b" has to reach the proxy as "a@b".
    s.user = proxy.userName(QUrl::FullyDecoded);
    s.password = proxy.password(QUrl::FullyDecoded);
    return s;
}

// Returns when the request is over. The sink must already be open for writing, and after a failure
// it may hold part of the body; result.size counts the bytes written to it in full pieces.
HttpsResponse https_get(const QUrl &url, const HttpsGetOptions &options, QIODevice &sink)
{
    HttpsResponse result;
    if (url.scheme().compare(QStringLiteral("https"), Qt::CaseInsensitive) != 0) {
        result.error = UpdateReason::of(UpdateReason::NotHttps, url.toString());
        return result;
    }

    QNetworkAccessManager manager;
    // The manager owns the factory, and the factory writes into `result`, which is declared
    // earlier and so outlives both.
    manager.setProxyFactory(new EnvironmentProxyFactory(options.environment, result.used_proxy));
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::UserAgentHeader, options.user_agent);
    // Redirects are followed, but not from https to http; the scheme check above sees just the
    // first URL.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(10);
    // This timeout starts over whenever bytes move, so a server that trickles data does not trip
    // it; the rate check below covers that case.
    request.setTransferTimeout(static_cast<int>(options.inactivity_timeout.count()));
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // Added to the default authorities, not put in their place.
    if (!options.extra_ca_certificates.isEmpty())
        tls.addCaCertificates(options.extra_ca_certificates);
    request.setSslConfiguration(tls);

    QNetworkReply *reply = manager.get(request);
    // What Qt buffers for us stays small; the rest waits in the socket.
    reply->setReadBufferSize(4 * kChunk);
    QEventLoop loop;
    UpdateReason own_error;  // a limit, a cancel or a failed write: ours wins over Qt's
    // The first reason is kept. It is stored before abort(), which can emit finished at once, and
    // the handlers look at own_error to know that they must not go on.
    auto stop = [&](const UpdateReason &why) {
        if (own_error.ok()) {
            own_error = why;
            reply->abort();
        }
    };
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Refuses an oversized body by its announced length, before any of it is written. A reply
    // without Content-Length passes here and is caught by the running count while reading.
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (status >= 200 && status <= 299 && options.max_bytes >= 0 && length.isValid()
            && length.toLongLong() > options.max_bytes)
            stop(too_large(options.max_bytes));
    });
    qint64 received = 0;  // every body byte, error pages included, for the rate check
    qint64 dropped = 0;
    QObject::connect(reply, &QIODevice::readyRead, &loop, [&] {
        if (!own_error.ok())
            return;
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        char buffer[kChunk];
        // Drains everything available, because readyRead is not repeated for bytes left behind and
        // the small read buffer would stay full.
        while (own_error.ok() && reply->bytesAvailable() > 0) {
            const qint64 n = reply->read(buffer, sizeof buffer);
            if (n <= 0)
                break;
            received += n;
            // Error pages are dropped; only a 2xx body reaches the sink.
            if (status < 200 || status > 299) {
                // A long error page is cut off with the same status text that a short one ends in,
                // so the caller sees one kind of error for both.
                dropped += n;
                if (dropped > kMaxErrorBodyBytes)
                    stop(status_text(*reply, status));
                continue;
            }
            // Tested before the write. With a limit of 100000, a piece of 65536 and one of 34464
            // both fit; one byte more stops the transfer. A negative limit turns the check off.
            if (options.max_bytes >= 0 && result.size + n > options.max_bytes) {
                stop(too_large(options.max_bytes));
                break;
            }
            if (sink.write(buffer, n) != n) {
                result.sink_failed = true;
                stop(UpdateReason::described(sink.errorString()));
                break;
            }
            result.size += n;
            // Asked per piece as well as by the timer, which cannot fire while this loop is busy.
            if (options.cancelled && options.cancelled())
                stop(cancel_reason());
        }
    });
    // Samples of (time, bytes received) for the rate check, oldest first.
    QElapsedTimer since_start;
    since_start.start();
    std::deque<std::pair<qint64, qint64>> samples { { 0, 0 } };
    const qint64 window_ms = std::max<qint64>(options.rate_window.count(), 1);
    // The bytes a full window must bring: 1000 bytes per second over a 30000 ms window gives
    // 30000.
    const qint64 min_in_window = options.min_bytes_per_second * window_ms / 1000;
    QTimer poll;
    poll.setInterval(100);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (options.cancelled && options.cancelled()) {
            stop(cancel_reason());
            return;
        }
        if (options.deadline.hasExpired()) {
            // A deadline without a reason of its own is reported as a cancel.
            stop(options.deadline_reason.ok() ? cancel_reason() : options.deadline_reason);
            return;
        }
        if (options.min_bytes_per_second <= 0)
            return;
        const qint64 now = since_start.elapsed();
        samples.emplace_back(now, received);
        // The oldest sample at least a window ago is the start of the window measured.
        while (samples.size() > 1 && now - samples[1].first >= window_ms)
            samples.pop_front();
        // Nothing is judged before a full window has passed. With a window of 1000 ms and samples
        // every 100 ms, the test at 1000 measures from 0 and the one at 1100 from 100. Reaching
        // exactly the minimum is enough.
        if (now - samples.front().first >= window_ms && received - samples.front().second < min_in_window) {
            UpdateReason slow = UpdateReason::of(UpdateReason::TooSlow);
            slow.bytes = options.min_bytes_per_second;
            slow.duration = std::chrono::milliseconds(window_ms);
            stop(slow);
        }
    });
    poll.start();
    // A reply that has already finished would have sent its quit before the loop ran, and exec
    // would then wait for a signal that is past. User input is held back so that a click cannot
    // start other work inside this nested loop.
    if (!reply->isFinished())
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    poll.stop();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // 0 means that no HTTP answer arrived.
    result.status = status.isValid() ? status.toInt() : 0;
    result.content_type = reply->rawHeader("Content-Type");
    const QNetworkReply::NetworkError error = reply->error();

    // The order matters. stop() aborts the reply, which Qt reports as a cancellation, so our own
    // reason must be looked at before that error is read as a timeout. The redirect and host
    // errors also lie below ContentAccessDenied and need their turn before the range test.
    if (!own_error.ok()) {
        result.error = own_error;
    } else if (error == QNetworkReply::InsecureRedirectError) {
        result.error = UpdateReason::of(UpdateReason::InsecureRedirect);
    } else if (error == QNetworkReply::TooManyRedirectsError) {
        result.error = UpdateReason::of(UpdateReason::TooManyRedirects);
    } else if (error == QNetworkReply::OperationCanceledError || error == QNetworkReply::TimeoutError) {
        // The inactivity timer aborts the reply, which Qt reports as a cancellation.
        result.error = UpdateReason::of(UpdateReason::Timeout);
        result.error.duration = options.inactivity_timeout;
    } else if (error == QNetworkReply::HostNotFoundError) {
        result.host_not_found = true;
        result.error = UpdateReason::of(UpdateReason::HostNotFound, reply->url().host());
    } else if (error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied) {
        // Connection, TLS and proxy failures say more than the status of a redirect
        // that led to them.
        result.error = UpdateReason::described(reply->errorString());
    } else if (result.status != 0 && (result.status < 200 || result.status > 299)) {
        // A 404 becomes Qt's ContentNotFoundError, which lies above ContentAccessDenied, so it
        // gets here and is told in the server's words.
        result.error = status_text(*reply, result.status);
    } else if (error != QNetworkReply::NoError) {
        result.error = UpdateReason::described(reply->errorString());
    } else {
        result.ok = true;
    }
    delete reply;
    return result;
}

namespace {

// Reads `in` piecewise through zlib into `emit`. The caller has checked the magic.
GunzipResult inflate_members(const std::function<qint64(char *, qint64)> &read_in,
    const std::function<bool(const char *, qint64)> &emit_out, qint64 max_output,
    const std::function<bool()> &cancelled)
{
    // `read_in` returns the bytes it stored, with zero or less ending the input; `emit_out`
    // returns false to stop. A negative `max_output` means no limit. Once inflateInit2 has
    // succeeded, every way out must call inflateEnd, directly or through `finish`.
    GunzipResult result;
    z_stream zs {};
    // Adding 16 to the window bits (15 + 16 = 31) makes zlib expect a gzip header and check the
    // trailer, rather than a zlib stream.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
        result.outcome = GunzipOutcome::Corrupt;
        result.error = UpdateReason::described(QStringLiteral("cannot start the decompressor"));
        return result;
    }
    QByteArray in_buffer(kChunk, Qt::Uninitialized);
    char out_chunk[kChunk];
    qint64 produced = 0;
    bool at_eof = false;
    // Call it with the input used up: it fills the buffer from the start and would overwrite bytes
    // not yet consumed. The end of input is remembered, so the source is not read again after it.
    auto refill = [&]() {
        if (at_eof)
            return false;
        const qint64 n = read_in(in_buffer.data(), in_buffer.size());
        if (n <= 0) {
            at_eof = true;
            return false;
        }
        zs.next_in = reinterpret_cast<Bytef *>(in_buffer.data());
        zs.avail_in = static_cast<uInt>(n);
        return true;
    };
    auto finish = [&](GunzipOutcome outcome, const UpdateReason &error) {
        inflateEnd(&zs);
        result.outcome = outcome;
        result.error = error;
        return result;
    };

    for (;;) {
        // A failed refill is not an error yet, since zlib may still hold output for input it has
        // already taken.
        if (zs.avail_in == 0)
            refill();
        if (cancelled && cancelled())
            return finish(GunzipOutcome::Failed, cancel_reason());
        zs.next_out = reinterpret_cast<Bytef *>(out_chunk);
        zs.avail_out = sizeof out_chunk;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const qint64 n = static_cast<qint64>(sizeof out_chunk - zs.avail_out);
        // `produced` runs on across members, so the limit applies to their combined output.
        if (max_output >= 0 && produced + n > max_output)
            return finish(GunzipOutcome::TooLarge, too_large(max_output));
        // The empty error marks a failed write, as against a cancel; gunzip_stream fills in the
        // device's message.
        if (n > 0 && !emit_out(out_chunk, n))
            return finish(GunzipOutcome::Failed, UpdateReason());
        produced += n;
        // A member is complete. Zeros are skipped across as many pieces as they fill, until
        // another byte or the end of the input is found.
        if (rc == Z_STREAM_END) {
            // Another member may follow; trailing zero padding is tolerated.
            for (;;) {
                while (zs.avail_in > 0 && *zs.next_in == 0) {
                    ++zs.next_in;
                    --zs.avail_in;
                }
                if (zs.avail_in > 0 || !refill())
                    break;
            }
            if (zs.avail_in == 0) {
                inflateEnd(&zs);
                return result;
            }
            if (zs.avail_in == 1) {
                // The second magic byte may sit in the next piece.
                const char first = static_cast<char>(*zs.next_in);
                // The byte may lie anywhere in the buffer, so it is saved before this read
                // overwrites it, then placed at index 0 with the new bytes behind it.
                const qint64 more = at_eof ? 0 : read_in(in_buffer.data() + 1, in_buffer.size() - 1);
                in_buffer[0] = first;
                zs.next_in = reinterpret_cast<Bytef *>(in_buffer.data());
                zs.avail_in = static_cast<uInt>(1 + std::max<qint64>(more, 0));
                if (more <= 0)
                    at_eof = true;
            }
            if (zs.avail_in >= 2 && zs.next_in[0] == 0x1f && zs.next_in[1] == 0x8b) {
                // Prepares zlib for a new header but leaves the input position alone, so decoding
                // goes on at the magic bytes just checked.
                inflateReset(&zs);
                continue;
            }
            // Other bytes after a complete member are left undecoded, and the output so far
            // stands.
            inflateEnd(&zs);
            return result;
        }
        if (rc == Z_OK)
            continue;
        // zlib could make no progress for lack of input. That is harmless while more can be read,
        // but at the end it means the data stopped inside a member.
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
            if (at_eof)
                return finish(GunzipOutcome::Truncated, UpdateReason::of(UpdateReason::GzipTruncated));
            continue;
        }
        if (rc == Z_DATA_ERROR && zs.msg
            && (qstrcmp(zs.msg, "incorrect data check") == 0 || qstrcmp(zs.msg, "incorrect length check") == 0))
            return finish(GunzipOutcome::NotGzip, UpdateReason::described(QString::fromLatin1(zs.msg)));
        UpdateReason corrupt = UpdateReason::of(UpdateReason::GzipCorrupt);
        // zlib does not set a message for every error; the return code is given instead.
        corrupt.detail = zs.msg ? QString::fromLatin1(zs.msg) : QString::number(rc);
        return finish(GunzipOutcome::Corrupt, corrupt);
    }
}

bool has_gzip_magic(const QByteArray &head)
{
    // The casts matter where char is signed: 0x8b would be negative there and not compare equal.
    return head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1f
        && static_cast<unsigned char>(head[1]) == 0x8b;
}

GunzipResult not_gzip()
{
    GunzipResult r;
    r.outcome = GunzipOutcome::NotGzip;
    r.error = UpdateReason::described(QStringLiteral("not a gzip stream"));
    return r;
}

}  // namespace

// Unpacks in memory. Partial output is dropped: `data` is filled for the outcome Ok alone.
GunzipResult gunzip(const QByteArray &compressed, qint64 max_output)
{
    if (!has_gzip_magic(compressed))
        return not_gzip();
    qint64 offset = 0;
    QByteArray out;
    GunzipResult r = inflate_members(
        [&](char *buf, qint64 size) {
            // Yields 0 once everything has been handed over, which the decompressor takes as the
            // end of input.
            const qint64 n = std::min(size, static_cast<qint64>(compressed.size()) - offset);
            memcpy(buf, compressed.constData() + offset, static_cast<size_t>(n));
            offset += n;
            return n;
        },
        [&](const char *data, qint64 n) {
            out.append(data, n);
            return true;
        },
        max_output, {});
    if (r.outcome == GunzipOutcome::Ok)
        r.data = std::move(out);
    return r;
}

// Unpacks from device to device, keeping only pieces in memory. What was written before a failure
// stays in `out`, so the caller has to discard it.
GunzipResult gunzip_stream(QIODevice &in, QIODevice &out, qint64 max_output, const std::function<bool()> &cancelled)
{
    // Peeking leaves the two bytes in place, as zlib needs to read them again as part of the
    // header.
    if (!has_gzip_magic(in.peek(2)))
        return not_gzip();
    QString write_error;
    GunzipResult r = inflate_members([&](char *buf, qint64 size) { return in.read(buf, size); },
        [&](const char *data, qint64 n) {
            if (out.write(data, n) == n)
                return true;
            write_error = out.errorString();
            return false;
        },
        max_output, cancelled);
    // A cancel brings its own reason, so Failed without one can only come from the write above.
    if (r.outcome == GunzipOutcome::Failed && r.error.ok())
        r.error = UpdateReason::described(write_error);
    return r;
}

}  // namespace tolvane
