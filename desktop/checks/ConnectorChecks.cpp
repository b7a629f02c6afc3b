#include "desktop/checks/ConnectorChecks.h"

#include "core/Json.h"
#include "desktop/card/RailViewController.h"
#include "desktop/connector/ConnectorEditing.h"
#include "desktop/connector/ConnectorRelease.h"
#include "desktop/connector/ConnectorWindowController.h"
#include "platform/files/AtomicFile.h"
#include "platform/tasks/Task.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QKeySequence>
#include <QPixmap>
#include <QWidget>
#include <cstdio>

namespace quillmere::ConnectorChecks {

namespace {

struct Fixture {
    QString origin;
    QString pairing_code;
    std::optional<QString> expected_policy_source;
    std::optional<qint64> wait_seconds;

    static Fixture decode(const QByteArray& bytes) {
        const QJsonObject object = contract::parseObject(bytes);
        Fixture fixture;
        fixture.origin = contract::requiredString(object, QStringLiteral("origin"));
        fixture.pairing_code = contract::requiredString(object, QStringLiteral("pairing_code"));
        fixture.expected_policy_source =
            contract::optionalString(object, QStringLiteral("expected_policy_source"));
        const json::Field<qint64> wait = json::integer(object, QStringLiteral("wait_seconds"));
        if (wait.isWrongType())
            throw DecodingError(QStringLiteral("typeMismatch(wait_seconds)"));
        fixture.wait_seconds = wait.optional();
        return fixture;
    }
};

// How many inbox requests the wait for the first item may make, 0.1 s apart.
int inboxAttempts(const std::optional<qint64>& waitSeconds) {
    if (!waitSeconds)
        return 100;
    if (*waitSeconds < 2)
        return 10;
    if (*waitSeconds > 74)
        return 750;
    return int(*waitSeconds * 10);
}

void check(bool condition, const QString& sentence, int& count) {
    if (!condition)
        throw Failure(sentence);
    ++count;
}

bool inboxValidates(const ConnectorInbox& inbox, const ConnectorCredential& credential) {
    try {
        ConnectorBoundary::validate(inbox, credential, ConnectorRelease::policy());
        return true;
    } catch (const ConnectorFailure&) {
        return false;
    }
}

bool capture(QWidget* view, const QString& path) {
    const QPixmap pixmap = view->grab();
    return !pixmap.isNull() && pixmap.save(path, "PNG");
}

// Revokes the claimed device (best effort) and removes its file, whatever ended the run.
class ClaimedDevice {
public:
    ClaimedDevice(ConnectorTransport& transport, QString path)
        : transport_(transport), path_(std::move(path)) {}
    void adopt(const ConnectorCredential& credential) { credential_ = credential; }
    void finished() { credential_.reset(); }
    QCoro::Task<void> cleanUp() {
        if (!credential_)
            co_return;
        const ConnectorCredential credential = *credential_;
        credential_.reset();
        try {
            co_await transport_.revoke(credential);
        } catch (...) {
        }
        QFile::remove(path_);
    }

private:
    ConnectorTransport& transport_;
    QString path_;
    std::optional<ConnectorCredential> credential_;
};

QCoro::Task<int> runChecks(QString fixturePath, QString outputPath, ConnectorTransport& transport,
                           ClaimedDevice& device) {
    const ConnectorPolicy& policy = ConnectorRelease::policy();
    int count = 0;

    // 1. The fixture and its origin: a refused origin ends the run before any request.
    QFile fixtureFile(fixturePath);
    if (!fixtureFile.open(QIODevice::ReadOnly))
        throw std::runtime_error(("cannot read the fixture: " + fixtureFile.errorString()).toStdString());
    const Fixture fixture = Fixture::decode(fixtureFile.read(1024 * 1024));
    const QString origin = ConnectorBoundary::validatedOrigin(policy, fixture.origin);
    if (!QDir().mkpath(outputPath))
        throw std::runtime_error("cannot create the output directory");
    const QDir output(outputPath);

    // 2. Origins the policy must refuse.
    const QStringList refused = {
        QStringLiteral("https://127.0.0.1:18888"),    QStringLiteral("http://localhost:18888"),
        QStringLiteral("http://127.0.0.1:18888/"),    QStringLiteral("http://127.0.0.1:18888@example.com"),
        QStringLiteral("http://127.0.0.1:18888?x=1"), QStringLiteral("http://127.0.0.1:18888#x"),
        QStringLiteral("http://127.0.0.1:80"),        QStringLiteral("http://127.0.0.1:99999"),
        QStringLiteral("http://example.com:18888"),
    };
    for (const QString& candidate : refused) {
        bool rejected = false;
        try {
            ConnectorBoundary::validatedOrigin(policy, candidate);
        } catch (const ConnectorFailure&) {
            rejected = true;
        }
        check(rejected, QStringLiteral("Origin rejected"), count);
    }

    // 3-5. Tokens and pasted codes.
    check(!ConnectorBoundary::validToken(QStringLiteral("bad\n")), QStringLiteral("Invalid token rejected"),
          count);
    check(ConnectorEditing::pairingCode(QStringLiteral("  ") + QString(43, u'a') + u'\n') ==
              QString(43, u'a'),
          QStringLiteral("Pasted code trims outer whitespace"), count);
    for (const QString& pasted : {QString(), QStringLiteral("short"), QString(44, u'a'),
                                  QString(21, u'a') + u' ' + QString(21, u'b')})
        check(!ConnectorEditing::pairingCode(pasted), QStringLiteral("Invalid pasted content rejected"),
              count);

    // 6-7. The claim, kept in a private file instead of the keychain.
    const ConnectorCredential credential = co_await transport.claim(origin, fixture.pairing_code);
    const QString devicePath = output.filePath(QStringLiteral("synthetic-device.json"));
    device.adopt(credential);
    check(credential.account_source == u"local_test", QStringLiteral("Explicit synthetic identity required"),
          count);
    if (!AtomicFile::write(devicePath, credential.encoded(), 0600))
        throw ConnectorFailure(ConnectorFailure::invalidResponse);

    // 8. Wait for the first item.
    std::optional<ConnectorInbox> inbox;
    const int attempts = inboxAttempts(fixture.wait_seconds);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (attempt > 0)
            co_await quillmere::sleep(0.1);
        ConnectorInbox answer = co_await transport.inbox(credential);
        if (!answer.items.isEmpty()) {
            inbox = std::move(answer);
            break;
        }
    }
    if (!inbox)
        throw ConnectorFailure(ConnectorFailure::invalidResponse);

    // 9. The newest item.
    const ConnectorGuidance item = inbox->items.back();
    check(inbox->account_ref == credential.account_ref, QStringLiteral("Account bound inbox"), count);
    check(item.model_family == u"Claude Sonnet", QStringLiteral("Actual HTTP guidance received"), count);
    if (fixture.expected_policy_source)
        check(item.policy_source == *fixture.expected_policy_source,
              QStringLiteral("Expected engine source received over HTTP"), count);
    check(!item.savings_claim && !item.availability_verified,
          QStringLiteral("No invented savings or availability"), count);
    ConnectorInbox foreign{QStringLiteral("wrong"), inbox->items};
    check(!inboxValidates(foreign, credential), QStringLiteral("Cross-account inbox rejected"), count);
    ConnectorGuidance reviewed = item;
    reviewed.policy_source = QStringLiteral("quillmere_backend_advisory_v1");
    ConnectorBoundary::validate(ConnectorInbox{credential.account_ref, {reviewed}}, credential, policy);
    ++count;
    ConnectorGuidance unreviewed = item;
    unreviewed.policy_source = QStringLiteral("unreviewed_engine");
    check(!inboxValidates(ConnectorInbox{credential.account_ref, {unreviewed}}, credential),
          QStringLiteral("Unknown engine source rejected"), count);

    // 10. The window and its Edit menu.
    ConnectorWindowController controller(false, ConnectorSecureStore::shared());
    controller.open();
    ConnectorEditing::installMenu();
    check(ConnectorEditing::editMenuCount() == 1, QStringLiteral("Edit menu installs exactly once"), count);
    const QAction* paste = ConnectorEditing::editCommand(QStringLiteral("paste"));
    check(paste && paste->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_V) &&
              paste->shortcutContext() == Qt::ApplicationShortcut,
          QStringLiteral("Command V follows the focused editor"), count);

    // 11. The received item on the card.
    controller.showSyntheticCheck(item, credential.account_ref);
    controller.ownCard()->layoutIfNeeded();
    if (!capture(controller.ownCard()->view(),
                 output.filePath(QStringLiteral("native-widget-synthetic.png"))))
        std::fprintf(stderr, "warning: native-widget-synthetic.png could not be written\n");

    // 12-13. Acknowledge, and the inbox is empty.
    QStringList ids;
    for (const ConnectorGuidance& each : inbox->items)
        ids.append(each.id);
    co_await transport.acknowledge(credential, ids);
    const ConnectorInbox after = co_await transport.inbox(credential);
    check(after.items.isEmpty(), QStringLiteral("Acknowledged items removed"), count);

    // 14-15. Revoke the device; its token no longer opens the inbox.
    co_await transport.revoke(credential);
    bool unauthorized = false;
    try {
        co_await transport.inbox(credential);
    } catch (const ConnectorFailure& failure) {
        if (failure.kind() != ConnectorFailure::unauthorized)
            throw;
        unauthorized = true;
    }
    if (!unauthorized)
        throw ConnectorFailure(ConnectorFailure::invalidResponse);
    ++count;
    device.finished();

    // 16. Results.
    QFile::remove(devicePath);
    const QByteArray summary =
        json::write(json::Object{{QStringLiteral("checks_passed"), count},
                                 {QStringLiteral("synthetic"), true},
                                 {QStringLiteral("actual_native_http_transport"), true},
                                 {QStringLiteral("keychain_touched"), false},
                                 {QStringLiteral("host_ui_accessed"), false}},
                    {true, true});
    if (!AtomicFile::write(output.filePath(QStringLiteral("native-http-checks.json")), summary, 0644))
        throw std::runtime_error("cannot write native-http-checks.json");
    controller.panel()->hide();
    co_return count;
}

} // namespace

QCoro::Task<int> run(QString fixturePath, QString outputPath) {
    ConnectorTransport transport(ConnectorRelease::policy());
    ClaimedDevice device(transport, QDir(outputPath).filePath(QStringLiteral("synthetic-device.json")));
    std::exception_ptr failure;
    int count = 0;
    try {
        count = co_await runChecks(fixturePath, outputPath, transport, device);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        co_await device.cleanUp();
        std::rethrow_exception(failure);
    }
    co_return count;
}

int runFromCommandLine(const QString& fixturePath, const QString& outputPath) {
    int status = 1;
    bool done = false;
    spawn(QStringLiteral("connector HTTP checks"), [&]() -> QCoro::Task<void> {
        try {
            const int count = co_await run(fixturePath, outputPath);
            std::printf("Native connector checks passed: %d. Synthetic local account only.\n", count);
            status = 0;
        } catch (const std::exception& error) {
            std::printf("Native connector check failed.\n");
            std::fprintf(stderr, "%s\n", error.what());
        }
        std::fflush(stdout);
        done = true;
        QCoreApplication::exit(status);
    });
    if (!done)
        QCoreApplication::exec();
    return status;
}

} // namespace quillmere::ConnectorChecks
