// The command-line tools of vqm: whole-file zlib streams checked against zlib-flate and pigz, the
// update package, the reference pages and the controller-library sources checked by Python and
// the compiler.
#include "agent/protocolCatalogue.h"
#include "core/protocol.h"
#include "ui/generators.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

using namespace vq;

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The SHA-256 of a file, read in pieces (the program's own file is hundreds of megabytes).
QByteArray sha256Of(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    return hash.addData(&f) ? hash.result() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

struct result {
    int status = -1;
    QByteArray out, err;
};

// Runs a program (stdin from a file when given) in the folder.
result runProgram(const QString& program, const QStringList& args, const QString& folder, const QString& input = {},
                  int ms = 120000) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", folder);
    // Qt's platform plugin keeps a little until exit; the tools' own leaks are checked in-process.
    env.insert("ASAN_OPTIONS", "detect_leaks=0");
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(folder);
    if (!input.isEmpty()) p.setStandardInputFile(input);
    p.start(program, args);
    result r;
    if (!p.waitForFinished(ms)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

QString vqm() {
    return QString(VQ_BINARY_DIR) + "/bin/vqm";
}

// Some kilobytes of text and binary bytes.
QByteArray sample() {
    QByteArray bytes;
    for (int i = 0; i < 200000; ++i) bytes.append(char((i * 7919) % 251));
    bytes.append("the end\n");
    return bytes;
}

} // namespace

class generatorsTest : public QObject {
    Q_OBJECT

private slots:
    void compressedFilesRoundTripWithZlibFlateAndPigz() {
        QTemporaryDir dir;
        const QString d = dir.path();
        writeAll(d + "/in", sample());
        // Ours compressed, zlib-flate inflates.
        QCOMPARE(runProgram(vqm(), {"-dz", "in", "ours.dz"}, d).status, 1);
        result flate = runProgram("zlib-flate", {"-uncompress"}, d, d + "/ours.dz");
        QCOMPARE(flate.status, 0);
        QCOMPARE(flate.out, sample());
        // zlib-flate and pigz compress, ours inflates.
        result deflated = runProgram("zlib-flate", {"-compress"}, d, d + "/in");
        writeAll(d + "/flate.dz", deflated.out);
        result pigz = runProgram("pigz", {"-z", "-c", "in"}, d);
        QCOMPARE(pigz.status, 0);
        writeAll(d + "/pigz.dz", pigz.out);
        for (const char* name : {"flate.dz", "pigz.dz"}) {
            QCOMPARE(runProgram(vqm(), {"-undz", name, "back"}, d).status, 1);
            QCOMPARE(readAll(d + "/back"), sample());
            QFile::remove(d + "/back");
        }
    }

    void toolsThatCannotWorkEndWith2AndLeaveNoFile_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing input") << QStringList{"-dz", "none", "out"} << "vqm: cannot read none\n";
        QTest::newRow("not a zlib stream") << QStringList{"-undz", "in", "out"} << "vqm: not a complete zlib stream: in\n";
        QTest::newRow("output folder missing") << QStringList{"-dz", "in", "no/out"} << "vqm: cannot write no/out\n";
        QTest::newRow("no files") << QStringList{"-undz", "in"} << "vqm: the option -undz needs an input and an output file\n";
        QTest::newRow("no page") << QStringList{"-sf"} << "vqm: the option -sf needs a file\n";
        QTest::newRow("page not writable") << QStringList{"-se", "no/doc"} << "vqm: cannot write no/doc.idx\n";
    }
    void toolsThatCannotWorkEndWith2AndLeaveNoFile() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QTemporaryDir dir;
        writeAll(dir.path() + "/in", "plain text, no zlib header");
        const result r = runProgram(vqm(), args, dir.path());
        QCOMPARE(r.status, 2);
        QVERIFY2(r.err.endsWith(message.toUtf8()), r.err.constData());
        QDir folder(dir.path());
        QCOMPARE(folder.entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList{"in"});
    }

    void theUpdatePackageHoldsTheProgramAndItsSize() {
        // A link of the program in a folder of its own: the package goes beside the program.
        const QString folder = QString(VQ_BINARY_DIR) + "/uilayers-pack-" + QString::number(getpid());
        QDir().mkpath(folder);
        QFile::remove(folder + "/vqm");
        QVERIFY(::link(vqm().toUtf8().constData(), (folder + "/vqm").toUtf8().constData()) == 0);
        QTemporaryDir work;
        writeAll(work.path() + "/launcher", sample());

        // With a file it packs that file.
        QCOMPARE(runProgram(folder + "/vqm", {"-pack", "launcher"}, work.path()).status, 1);
        const QByteArray package = readAll(folder + "/app.dz");
        QCOMPARE(readAll(folder + "/info.txt"), QByteArray::number(package.size()) + " 1.00b2134k");
        QCOMPARE(runProgram("zlib-flate", {"-uncompress"}, folder, folder + "/app.dz").out, sample());
        QVERIFY(!QFile::exists(work.path() + "/app.dz"));

        // Without, the program's own file (of the sanitizer build: 400 MB, so the time limits
        // are a busy machine's).
        QCOMPARE(runProgram(folder + "/vqm", {"-pack"}, work.path(), {}, 480000).status, 1);
        // What is unpacked is compared, not zlib-flate's status: it ends with 3 after a mere
        // warning.
        const result unpacked =
            runProgram("sh", {"-c", "zlib-flate -uncompress < app.dz > unpacked"}, folder, {}, 480000);
        const QByteArray own = sha256Of(vqm());
        QVERIFY(!own.isEmpty());
        QVERIFY2(sha256Of(folder + "/unpacked") == own,
                 qPrintable(QString("zlib-flate ended with %1: %2").arg(unpacked.status).arg(QString(unpacked.err))));
        QCOMPARE(readAll(folder + "/info.txt"), QByteArray::number(QFileInfo(folder + "/app.dz").size()) + " 1.00b2134k");
        QDir(folder).removeRecursively();
    }

    void theLayerPagesListEveryElementAndTheDescribedRuntimeParameters() {
        QTemporaryDir dir;
        QCOMPARE(runProgram(vqm(), {"-se", "layers.txt"}, dir.path()).status, 1);
        const QString index = readAll(dir.path() + "/layers.txt.idx");
        const QString page = readAll(dir.path() + "/layers.txt");
        QVERIFY(index.startsWith("==== Layers ====\n\n  * [["));
        QVERIFY(index.contains("  * [[UDP (udp)|UDP (udp)]]\n"));
        QVERIFY(page.contains("====== UDP Layer (udp) ======\n\n===== UDP Layer Configuration Parameters =====\n\n"));
        QVERIFY(page.contains(QString::asprintf("^%35s^%10s^%70s^", "Parameter", "Type", "Description")));
        // A configuration parameter: blanks for '_', the type from its declaration.
        QVERIFY(page.contains(QString::asprintf("\n|%35s|%10s|%70s|", "Port Range", "Number", "Number of Ports")));
        QVERIFY(page.contains(QString::asprintf("\n|%35s|%10s|%70s|", "OS Transport", "Boolean",
                                                "Use the Operating System Transport")));
        // The run-time table of the udp layer lists only described parameters.
        const int runtime = page.indexOf("===== UDP Layer Real-Time Parameters =====\n\n");
        QVERIFY(runtime > 0);
        const QString udpRuntime = page.mid(runtime, page.indexOf("=====", runtime + 50) - runtime);
        QVERIFY(udpRuntime.contains(QString::asprintf("\n|%35s|%10s|%70s|", "Port", "Number", "Transport Port")));
        const QRegularExpression row("^\\|[^|]{35,}\\|[^|]{10,}\\|[^|]{70,}\\|$");
        int rows = 0;
        for (const QString& line : page.split('\n'))
            if (line.startsWith('|')) {
                QVERIFY2(row.match(line).hasMatch(), qPrintable(line));
                ++rows;
            }
        QVERIFY(rows > 100);
        QCOMPARE(page.count("Real-Time Parameters ====="), int(catalogueTypeWords().size() - typeWordsWithoutPrototype().size()));
    }

    void theFunctionPagesHaveOneTablePerLayerTypeAndUtil() {
        QTemporaryDir dir;
        QCOMPARE(runProgram(vqm(), {"-sf", "functions.txt"}, dir.path()).status, 1);
        const QString page = readAll(dir.path() + "/functions.txt");
        std::vector<std::shared_ptr<protocol>> layers;
        buildProtocolCatalogue(layers, true);
        QCOMPARE(page.count(" Layer Functions =====\n\n"), int(layers.size()) + 1);
        QCOMPARE(page.count(QString::asprintf("^%60s^%10s^%70s^", "Function", "Type", "Description")), int(layers.size()) + 1);
        QVERIFY(page.contains("====== UDP Layer ======\n\n===== UDP Layer Functions =====\n\n"));
        // "util" has no element: its heading has an empty display name and is the last.
        const int util = page.lastIndexOf("======  Layer ======\n\n=====  Layer Functions =====\n\n");
        QVERIFY(util > 0);
        QVERIFY(page.indexOf(QString::asprintf("\n|%60s|%10s|", "watch(tab,variable,value)", "function"), util) > util);
        QVERIFY(page.endsWith("|\n\n"));
    }

    void theControllerLibrarySourcesCompile() {
        QTemporaryDir dir;
        QCOMPARE(runProgram(vqm(), {"-pc", "library.cpp", "library.py"}, dir.path()).status, 1);
        const QString python = readAll(dir.path() + "/library.py");
        QVERIFY(python.startsWith("import ctypes\nfrom ctypes import *\n\nh = cdll.LoadLibrary('libvqcontroller.so')\n"));
        QVERIFY(python.contains("\ndef watch(tab,variable,value):\n\tif type(tab) == bool:\n\t\ttab = int(tab)\n"));
        QVERIFY(!python.contains("def listBox("));
        const result compiled = runProgram("python3", {"-m", "py_compile", "library.py"}, dir.path());
        QVERIFY2(compiled.status == 0, compiled.err.constData());

        const QString cpp = readAll(dir.path() + "/library.cpp");
        QVERIFY(cpp.startsWith("#include <scripting/luascript.h>\n#include <controller/client.h>\n\n"));
        QVERIFY(cpp.contains("\t\tif (!strcmp(info[0], \"watch\")) { \n"));
        QVERIFY(!cpp.contains("char tmp["));
        const result syntax = runProgram("g++", {"-std=c++20", "-fsyntax-only", "-I" + QString(VQ_SOURCE_DIR),
                                                 "-I/usr/include/lua5.2", "library.cpp"},
                                         dir.path());
        QVERIFY2(syntax.status == 0, syntax.err.constData());
    }

    void cNamesComeFromTheBindingSourceWhenItDeclaresThem() {
        QTemporaryDir dir;
        const QString source = dir.path() + "/binding.cpp";
        writeAll(source, "VYX_LUA_QUERY_CMD(\"invite\", luaInvite , 3, \"x\")\n"
                         "VYX_LUA_QUERY_CMD_CODE(luaInvite, INVITE_CODE)\n"
                         "VYX_STATIC int luaHangup(lua_State *state)\n");
        setBindingSourceFile(source.toStdString());
        QCOMPARE(QString::fromStdString(scriptFunctionCName("invite")), QString(" luaInvite "));   // the caller removes the blanks
        QCOMPARE(QString::fromStdString(scriptFunctionCName("bye")), QString("bye"));
        QCOMPARE(QString::fromStdString(findQueryCommandCode("luaInvite")), QString("INVITE_CODE"));
        QCOMPARE(QString::fromStdString(findQueryCommandCode("luaHangup")), QString("luaHangup"));
        QCOMPARE(QString::fromStdString(findQueryCommandCode("luaOther")), QString());
        setBindingSourceFile((dir.path() + "/missing.cpp").toStdString());
        QCOMPARE(QString::fromStdString(scriptFunctionCName("invite")), QString("invite"));
        QCOMPARE(QString::fromStdString(findQueryCommandCode("luaInvite")), QString());
        setBindingSourceFile(std::string());
    }

    void theParameterTableDescribesItsNamesByType() {
        std::string description;
        int type = -1;
        QVERIFY(lookupParameterHelp("100_Reliability", description, type));
        QCOMPARE(QString::fromStdString(description), QString("SIP 100 Reliability"));
        QCOMPARE(type, 0);
        QVERIFY(lookupParameterHelp("Address", description, type));
        QCOMPARE(type, 1);
        QVERIFY(lookupParameterHelp("Width", description, type));
        QCOMPARE(type, 2);
        QVERIFY(!lookupParameterHelp("address", description, type));
    }
};

#include "generators_test.moc"

std::vector<std::function<int(int, char**)>>& uilayersTests();
static const bool generatorsRegistered = [] {
    uilayersTests().push_back([](int argc, char** argv) {
        generatorsTest test;
        return QTest::qExec(&test, argc, argv);
    });
    return true;
}();
