/*
 * Turns qtkeychain's asynchronous jobs into blocking calls. Each operation builds a job on its own
 * stack, sets the key, lets run() wait for the end, and only then reads the error code, turning
 * failures into exceptions.
 */
#include "gui/keychain_store.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>

namespace kestrane {

namespace {

// Starts the job and waits for its answer with a local event loop.
void run(QKeychain::Job& job) {
    // The jobs are stack objects whose error and data are read after they finish, so they must not
    // delete themselves.
    job.setAutoDelete(false);
    job.setInsecureFallback(false);  // never a plain-text file in place of the store
    bool finished = false;
    QEventLoop loop;
    // The flag covers a job that finishes inside start(): a quit() before exec() has no effect,
    // and the loop would then wait forever.
    QObject::connect(&job, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    job.start();
    // Clicks and keys are held back during the wait, but timers and queued calls still run, so
    // other handlers may execute inside this call.
    if (!finished) loop.exec(QEventLoop::ExcludeUserInputEvents);
}

QString text(const std::string& value) {
    return QString::fromStdString(value);
}

}  // namespace

std::optional<std::string> KeychainCredentialStore::read(const std::string& service,
                                                         const std::string& user) {
    QKeychain::ReadPasswordJob job(text(service));
    job.setKey(text(user));
    run(job);
    // A missing entry is an ordinary answer when reading, not an error.
    if (job.error() == QKeychain::EntryNotFound) return std::nullopt;
    if (job.error() != QKeychain::NoError)
        throw CredentialStoreError(job.errorString().toStdString());
    return job.textData().toStdString();
}

void KeychainCredentialStore::write(const std::string& service, const std::string& user,
                                    const std::string& secret) {
    QKeychain::WritePasswordJob job(text(service));
    job.setKey(text(user));
    job.setTextData(text(secret));
    run(job);
    if (job.error() != QKeychain::NoError)
        throw CredentialStoreError(job.errorString().toStdString());
}

void KeychainCredentialStore::remove(const std::string& service, const std::string& user) {
    QKeychain::DeletePasswordJob job(text(service));
    job.setKey(text(user));
    run(job);
    // Tested ahead of the general check, which would also match it and lose the distinct exception
    // type.
    if (job.error() == QKeychain::EntryNotFound) {
        throw CredentialNotFound(job.errorString().toStdString());
    }
    if (job.error() != QKeychain::NoError)
        throw CredentialStoreError(job.errorString().toStdString());
}

}  // namespace kestrane
