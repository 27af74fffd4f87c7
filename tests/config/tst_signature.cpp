// Keys, detached signatures and their text forms, and the configuration attributes that carry
// them.

#include "config/configreader.h"
#include "config/configwriter.h"
#include "config/signature.h"

#include <QBuffer>
#include <QtTest>

class tst_Signature : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void verifyJudgesTheSignatureFile_data();
    void verifyJudgesTheSignatureFile();
    void keyTextForms();
    void keyAndDigestsSurviveWriteAndRead();
};

namespace
{
struct Key {
    QByteArray pem;
    QString pub;
};

Key newKey()
{
    Key key;
    QString error;
    if (!Signature::generateKey(&key.pem, &key.pub, &error))
        qFatal("cannot make a key: %s", qPrintable(error));
    return key;
}

const QByteArray message = "<UpdateCfg><info version=\"1.1\"/></UpdateCfg>\n";
} // namespace

void tst_Signature::initTestCase()
{
    if (!Signature::available())
        QSKIP("this build cannot sign or verify");
}

void tst_Signature::verifyJudgesTheSignatureFile_data()
{
    QTest::addColumn<QByteArray>("signatureFile");
    QTest::addColumn<QByteArray>("signedMessage");
    QTest::addColumn<bool>("byOtherKey");
    QTest::addColumn<bool>("otherKeyCarried");
    QTest::addColumn<int>("expected");

    const auto valid = int(Signature::Check::Valid);
    const auto malformed = int(Signature::Check::Malformed);
    // "@" stands for the signature's base64 text.
    QTest::newRow("as written") << QByteArray("@\n") << message << false << false << valid;
    QTest::newRow("line end CRLF") << QByteArray("@\r\n") << message << false << false << valid;
    QTest::newRow("no line end") << QByteArray("@") << message << false << false << valid;
    QTest::newRow("missing") << QByteArray() << message << false << false
                             << int(Signature::Check::Missing);
    QTest::newRow("empty") << QByteArray("") << message << false << false << malformed;
    QTest::newRow("two line ends") << QByteArray("@\n\n") << message << false << false << malformed;
    QTest::newRow("leading blank") << QByteArray(" @") << message << false << false << malformed;
    QTest::newRow("not base64") << QByteArray("%%%%\n") << message << false << false << malformed;
    QTest::newRow("base64 of 63 bytes")
        << QByteArray(63, 'x').toBase64() << message << false << false << malformed;
    QTest::newRow("another message") << QByteArray("@") << QByteArray(message).replace("1.1", "1.2")
                                     << false << false << int(Signature::Check::DoesNotVerify);
    QTest::newRow("empty message signed") << QByteArray("@") << QByteArray("") << false << false
                                          << int(Signature::Check::DoesNotVerify);
    QTest::newRow("another key") << QByteArray("@") << message << true << false
                                 << int(Signature::Check::DoesNotVerify);
    QTest::newRow("the key the message names")
        << QByteArray("@") << message << true << true << int(Signature::Check::WrongKey);
}

void tst_Signature::verifyJudgesTheSignatureFile()
{
    QFETCH(QByteArray, signatureFile);
    QFETCH(QByteArray, signedMessage);
    QFETCH(bool, byOtherKey);
    QFETCH(bool, otherKeyCarried);
    QFETCH(int, expected);

    const Key trusted = newKey();
    const Key other = newKey();
    QString error;
    const QByteArray written =
        Signature::sign(byOtherKey ? other.pem : trusted.pem, signedMessage, &error);
    QVERIFY2(written.endsWith('\n') && written.count('\n') == 1, written.constData());
    if (signatureFile.contains('@'))
        signatureFile.replace("@", written.trimmed());
    const int check = int(Signature::verify(trusted.pub, message, signatureFile,
                                            otherKeyCarried ? other.pub : trusted.pub));
    QCOMPARE(check, expected);
}

void tst_Signature::keyTextForms()
{
    const Key key = newKey();
    QCOMPARE(QByteArray::fromBase64(key.pub.toLatin1()).size(), 32);
    QVERIFY(Signature::isPublicKey(key.pub));
    QVERIFY(key.pem.startsWith("-----BEGIN PRIVATE KEY-----"));
    QString error;
    QCOMPARE(Signature::publicKeyOf(key.pem, &error), key.pub);
    QCOMPARE(newKey().pub == key.pub, false);

    // Text forms that are not a key.
    QVERIFY(!Signature::isPublicKey(QString()));
    QVERIFY(!Signature::isPublicKey(key.pub.left(40)));
    QVERIFY(!Signature::isPublicKey(key.pub + QStringLiteral("AA==")));
    QVERIFY(!Signature::isPublicKey(QStringLiteral(" ") + key.pub));
    QVERIFY(Signature::publicKeyOf("not a key", &error).isEmpty());
    QVERIFY(!error.isEmpty());
    QVERIFY(Signature::sign("not a key", message, &error).isEmpty());
    // A trusted key that is not one verifies nothing.
    QCOMPARE(
        Signature::verify(key.pub.left(40), message, Signature::sign(key.pem, message, &error)),
        Signature::Check::UntrustedKey);

    QVERIFY(Signature::isSha256Hex(QString(64, QLatin1Char('A'))));
    QVERIFY(!Signature::isSha256Hex(QString(63, QLatin1Char('a'))));
    QVERIFY(!Signature::isSha256Hex(QString(63, QLatin1Char('a')) + QLatin1Char('g')));
}

void tst_Signature::keyAndDigestsSurviveWriteAndRead()
{
    ConfigInfo info;
    info.version = "1.1";
    info.main = "app.exe";
    info.server = "http://127.0.0.1/r";
    info.publicKey = newKey().pub;
    info.fileMap.insert("/a.bin", "md5a");
    info.fileMap.insert("/b.bin", "md5b");
    FileAttributes a;
    a.size = 3;
    a.sha256 = QString::fromLatin1(Signature::sha256Hex("abc"));
    info.fileAttributes.insert("/a.bin", a);
    info.buildFileList();

    QByteArray document;
    QBuffer out(&document);
    out.open(QIODevice::WriteOnly);
    QVERIFY(ConfigWriter().write(&out, info));
    QBuffer in(&document);
    in.open(QIODevice::ReadOnly);
    const ConfigInfo read = ConfigReader().read(&in);
    QCOMPARE(read.publicKey, info.publicKey);
    QCOMPARE(read.fileAttributes, info.fileAttributes);
    QCOMPARE(read.fileAttributes.value("/a.bin").sha256,
             QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    QVERIFY(!document.contains("/b.bin\" md5=\"md5b\" sha256"));
}

QTEST_MAIN(tst_Signature)
#include "tst_signature.moc"
