#include "ui/programStart.h"

#include "core/util/platform.h"
#include "ui/dialogHelpers.h"
#include "ui/exampleFiles.h"
#include "ui/generators.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTextStream>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

static void initUiResources() {
    Q_INIT_RESOURCE(images);
    Q_INIT_RESOURCE(examples);
}

namespace vq {

// ---- options -----------------------------------------------------------------------------------------

startOptions parseOptions(const std::vector<std::string>& args) {
    startOptions o;
    static const char* const tools[] = {"-se", "-pc", "-sf", "-undz", "-pack", "-dz"};
    // The switches without arguments; one between "-run", "-load" or "-silent" and its path is
    // read as a switch ("vqm -silent -na p.prj" is "vqm -na -silent p.prj").
    auto isSwitch = [&o](const std::string& a) {
        if (a == "-ni") o.newInstance = true;
        else if (a == "-na") o.noAgent = true;
        else if (a == "-nc") o.noCrashHandler = true;
        else if (a == "-cs") o.clearSettings = true;
        else return a == "-ma" || a == "-ns";
        return true;
    };
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (isSwitch(a)) continue;
        if (a == "-run" || a == "-load" || a == "-silent") {
            while (i + 1 < args.size() && isSwitch(args[i + 1])) ++i;
            if (i + 1 >= args.size()) {
                o.missingPath = true;
                o.missingAfter = a;
                return o;
            }
            o.projectPath = args[++i];
            if (a == "-load") o.loadOnly = true;
            if (a == "-silent") o.silent = true;
        } else {
            for (const char* tool : tools)
                if (a == tool) {
                    o.toolOption = a;
                    o.toolArguments.assign(args.begin() + long(i) + 1, args.end());
                    return o;
                }
        }
    }
    return o;
}

int optionsExitStatus(const startOptions& o) {
    if (o.missingPath) {
        std::fprintf(stderr, "%s\n", USAGE_TEXT);
        showWarning(USAGE_TEXT, QMessageBox::Ok);
        return 1;
    }
    if (o.toolOption == "-pack")
        return writeUpdatePackage(QCoreApplication::applicationFilePath().toStdString(),
                                  o.toolArguments.empty() ? std::string() : o.toolArguments[0]);
    if (!o.toolOption.empty()) return runCommandLineTool(o.toolOption, o.toolArguments);
    return -1;
}

int homeFolderMissing(const std::string& path) {
    const std::string text = "Home directory \"" + path + "\" doesn't exist! Cannot proceed.\n\nPlease solve this issue before starting " + PRODUCT_NAME;
    std::fprintf(stderr, "vqm: %s\n", text.c_str());
    showWarning(QString::fromStdString(text), QMessageBox::Ok);
    return 1;
}

// ---- certificates --------------------------------------------------------------------------------------

namespace {

struct keyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct certFree {
    void operator()(X509* c) const { X509_free(c); }
};
using keyPtr = std::unique_ptr<EVP_PKEY, keyFree>;
using certPtr = std::unique_ptr<X509, certFree>;

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

certPtr makeCertificate(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long days) {
    certPtr cert(X509_new());
    if (!cert) return nullptr;
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    ASN1_INTEGER* number = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
    BN_free(bn);
    if (!number) return nullptr;
    X509_set_serialNumber(cert.get(), number);
    ASN1_INTEGER_free(number);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Velotra Quillmar"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (!issuer) {
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE") &&
             addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
             addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    }
    if (!ok || X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) return nullptr;
    return cert;
}

// Writes the PEM text to a temporary file (mode 0600) beside the target and renames it over.
template <typename Writer> bool writePem(const std::string& path, mode_t mode, Writer write) {
    std::string temp = path + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0) return false;
    FILE* file = fdopen(fd, "w");
    if (!file) {
        close(fd);
        unlink(temp.c_str());
        return false;
    }
    bool ok = write(file) == 1;
    ok = (fflush(file) == 0) && ok;
    ok = (fchmod(fd, mode) == 0) && ok;
    ok = (fclose(file) == 0) && ok;
    if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

bool fileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool copyFile(const std::string& from, const std::string& to, mode_t mode) {
    QFile in(QString::fromStdString(from));
    if (!in.open(QIODevice::ReadOnly)) return false;
    const QByteArray bytes = in.readAll();
    return writePem(to, mode, [&](FILE* f) { return fwrite(bytes.constData(), 1, size_t(bytes.size()), f) == size_t(bytes.size()) ? 1 : 0; });
}

} // namespace

bool makeCertificates(const std::string& folder, std::string& error) {
    keyPtr caKey(EVP_EC_gen("P-256"));
    keyPtr serverKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey) {
        error = "no key could be made";
        return false;
    }
    certPtr ca = makeCertificate(caKey.get(), "Velotra Quillmar local CA", nullptr, caKey.get(), 3650);
    certPtr leaf = ca ? makeCertificate(serverKey.get(), "localhost", ca.get(), caKey.get(), 825) : nullptr;
    if (!ca || !leaf) {
        error = "the certificates could not be signed";
        return false;
    }
    // The key first: a certificate never stands without its key.
    if (!writePem(folder + "/server.key", 0600,
                  [&](FILE* f) { return PEM_write_PrivateKey(f, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr); }) ||
        !writePem(folder + "/server.pem", 0644, [&](FILE* f) { return PEM_write_X509(f, leaf.get()); }) ||
        !writePem(folder + "/CA.pem", 0644, [&](FILE* f) { return PEM_write_X509(f, ca.get()); })) {
        error = "cannot write the certificates into " + folder + ": " + strerror(errno);
        return false;
    }
    return true;
}

// ---- home folder -------------------------------------------------------------------------------------

void registerResources() {
    static const bool done = [] {
        initUiResources();
        return true;
    }();
    (void)done;
}

bool prepareHomeFolder(const std::string& home) {
    registerResources();
    ::mkdir(home.c_str(), 0755);
    struct stat st;
    if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    ::mkdir((home + "/projects").c_str(), 0755);
    ::mkdir((home + "/logs").c_str(), 0700);
    for (const std::string& folder : exampleFolders()) ::mkdir((home + "/" + folder).c_str(), 0755);

    static const char* const certificateFiles[] = {"server.pem", "server.key", "CA.pem"};
    auto isCertificateFile = [](const std::string& entry) {
        for (const char* name : certificateFiles)
            if (entry.size() >= strlen(name) && entry.compare(entry.size() - strlen(name), std::string::npos, name) == 0)
                return true;
        return false;
    };
    for (const std::string& entry : exampleFiles()) {
        if (isCertificateFile(entry)) continue;
        const std::string target = home + "/" + entry;
        if (fileExists(target)) continue;
        QFile resource(QString::fromStdString(":/" + entry));
        if (!resource.open(QIODevice::ReadOnly)) continue;
        const QByteArray bytes = resource.readAll();
        QFile out(QString::fromStdString(target));
        if (!out.open(QIODevice::WriteOnly)) continue;
        out.write(bytes);
    }

    // The certificates of this installation, made once; the examples get copies.
    auto haveAll = [&](const std::string& folder) {
        for (const char* name : certificateFiles)
            if (!fileExists(folder + "/" + name)) return false;
        return true;
    };
    const std::string certs = home + "/certs";
    std::string error;
    if (!haveAll(certs) && !makeCertificates(certs, error)) return true;
    // The cloud examples' tls layers name them too: their folders get copies where the
    // controller ships a configuration's files from.
    for (const char* example : {"examples/WebServer/resources", "examples/WebServer2/resources",
                                "examples/AWSIoT/resources", "examples/AzureIoT/resources",
                                "examples/BMP280-CoAP-AWS-I2C/resources", "examples/BMP280-CoAP-AWS-SPI/resources",
                                "examples/BMP280-LoRa-AWS-I2C/resources", "examples/BMP280-LoRa-AWS-SPI/resources",
                                "examples/LTE-M-CoAP-AWS/resources"}) {
        const std::string folder = home + "/" + example;
        ::mkdir(folder.c_str(), 0755);
        // Only what is missing: a file the user put there stays.
        for (const char* name : certificateFiles)
            if (!fileExists(folder + "/" + name))
                copyFile(certs + "/" + name, folder + "/" + name, std::string(name) == "server.key" ? 0600 : 0644);
    }
    return true;
}

// ---- desktop registration -------------------------------------------------------------------------

QString desktopExec(const QString& programPath) {
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool quote = false;
    for (QChar c : programPath)
        if (reserved.contains(c)) quote = true;
    QString arg;
    for (QChar c : programPath) {
        if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) arg += '\\';
        if (c == '%') arg += '%';
        arg += c;
    }
    if (quote) arg = '"' + arg + '"';
    // The value itself is a string of the entry format, where a backslash is written twice.
    arg.replace("\\", "\\\\");
    return arg + " -load %f";
}

void registerFileType(const QString& programPath) {
    QString data = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME"));
    if (data.isEmpty()) data = QDir::homePath() + "/.local/share";
    const QString applications = data + "/applications";
    const QString mimePackages = data + "/mime/packages";
    if (!QDir().mkpath(applications) || !QDir().mkpath(mimePackages)) return;

    const QString entry = QString("[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Version=1.0\n"
                                  "Name=Velotra Quillmar\n"
                                  "GenericName=Network and telephony test bench\n"
                                  "Comment=Emulates networks, telephony endpoints and IoT devices and drives them with scripts\n"
                                  "Exec=%1\n"
                                  "Terminal=false\n"
                                  "Categories=Development;\n"
                                  "MimeType=%2;\n")
                              .arg(desktopExec(programPath), PROJECT_MIME_TYPE);
    const QString mime = QString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                 "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
                                 "  <mime-type type=\"%1\">\n"
                                 "    <comment>Velotra Quillmar project</comment>\n"
                                 "    <glob pattern=\"*.prj\" weight=\"60\"/>\n"
                                 "  </mime-type>\n"
                                 "</mime-info>\n")
                             .arg(PROJECT_MIME_TYPE);
    auto writeIfChanged = [](const QString& path, const QString& text) {
        QFile current(path);
        if (current.open(QIODevice::ReadOnly) && current.readAll() == text.toUtf8()) return false;
        current.close();
        const std::string target = path.toStdString();
        const QByteArray bytes = text.toUtf8();
        writePem(target, 0644, [&](FILE* f) { return fwrite(bytes.constData(), 1, size_t(bytes.size()), f) == size_t(bytes.size()) ? 1 : 0; });
        return true;
    };
    const bool entryChanged = writeIfChanged(applications + "/velotra-quillmar.desktop", entry);
    const bool mimeChanged = writeIfChanged(mimePackages + "/velotra-quillmar.xml", mime);
    if (mimeChanged || !QFile::exists(data + "/mime/mime.cache")) {
        const QString tool = QStandardPaths::findExecutable("update-mime-database");
        if (!tool.isEmpty()) QProcess::execute(tool, {data + "/mime"});
    }
    if (entryChanged) {
        const QString tool = QStandardPaths::findExecutable("update-desktop-database");
        if (!tool.isEmpty()) QProcess::execute(tool, {applications});
    }
}

// ---- single instance ------------------------------------------------------------------------------------

instanceGuard::instanceGuard() = default;

instanceGuard::~instanceGuard() {
    if (server) {
        server->close();
        delete server;
    }
    if (slotFd >= 0) close(slotFd);
}

QString instanceGuard::socketPath() {
    const std::string folder = privateTempFolder();
    if (folder.empty()) return QString();
    return QString::fromStdString(folder + "/vqm.instance");
}

bool instanceGuard::raiseOther() {
    const QString path = socketPath();
    if (path.isEmpty()) return false;
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(1000)) return false;
    socket.write("raise\n");
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
    return true;
}

bool instanceGuard::listen() {
    const QString path = socketPath();
    if (path.isEmpty()) return false;
    server = new QLocalServer;
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        // A socket left by an instance that was killed: nobody answers on it. One that answers
        // belongs to an instance that started at the same moment and stays.
        QLocalSocket probe;
        probe.connectToServer(path);
        if (probe.waitForConnected(500)) return false;
        QLocalServer::removeServer(path);
        if (!server->listen(path)) return false;
    }
    connect(server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                if (peer->bytesAvailable() > 64 && !peer->canReadLine()) {
                    peer->abort();
                    return;
                }
                while (peer->canReadLine()) {
                    const QByteArray line = peer->readLine(64).trimmed();
                    if (line == "raise") emit raiseRequested();
                }
            });
        }
    });
    return true;
}

int instanceGuard::takeSlot() {
    const std::string folder = privateTempFolder();
    if (folder.empty()) return 0;
    constexpr int slotCount = 64;
    int mine = -1;
    for (int n = 0; n < slotCount && mine < 0; ++n) {
        const std::string path = folder + "/vqm-" + std::to_string(n) + ".lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
            slotFd = fd;
            mine = n;
        } else {
            close(fd);
        }
    }
    int others = 0;
    for (int n = 0; n < slotCount; ++n) {
        if (n == mine) continue;
        const std::string path = folder + "/vqm-" + std::to_string(n) + ".lock";
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) continue;
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) ++others;
        else flock(fd, LOCK_UN);
        close(fd);
    }
    return others;
}

} // namespace vq
