/*
 * Builds the main window in code, with labels, fields, buttons and check boxes at fixed places and
 * a log view that stretches with the window. Each button click and each UDP arrival runs through
 * guarded, so an exception becomes a message box instead of leaving the event loop. A request is
 * built by a bvll builder into a heap packet buffer, logged with ShowSent, then sent to the host
 * and port typed in IP1 and IP1_port. Write BDT first fills the packet's entry area from the file
 * named in Edit1. The constructor creates NMUDP1 before connectControls installs its arrival
 * callback, and the destructor clears that callback.
 */
#include "tform1.h"

#include "app/box_text.h"
#include "app/boxes.h"
#include "app/logview/log_view.h"
#include "bdt/bdt_reader.h"
#include "bvll/bvll.h"
#include "bvll/port_text.h"
#include "bvll/receive_filter.h"
#include "udp/tnmudp.h"

#include <QAbstractFileIconProvider>
#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFileDialog>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScopeGuard>
#include <QStyle>

#include <exception>
#include <memory>

namespace {

// Size of the client area; the log view is created this wide.
constexpr int kClientWidth = 629;
constexpr int kClientHeight = 468;
// Vertical offset of the log view, which resizeEvent keeps fixed while its height follows the
// window.
constexpr int kLogTop = 216;

// No exception may leave a handler into Qt's event loop: every handler runs
// through here and an error is shown in the error box, after which the tool goes on.
// Arrivals tell theirs through boxes::showArrivalError, which never opens a box inside them.
template<typename Handler>
void guarded(QWidget *window, Handler &&handler, boxes::Tell tell = boxes::showError) noexcept
{
    try {
        handler();
    } catch (...) {
        // Runs inside the catch block, while the caught exception is still the current one, so
        // tellCurrentException can examine it; catch (...) also takes exceptions not derived from
        // std::exception.
        boxes::tellCurrentException(window, tell);
    }
}

// Gives every control an object name and an absolute geometry, and returns the pointer with its
// own type W, so callers keep the derived widget type without a cast.
template<typename W> W *place(W *widget, const char *name, int left, int top, int width, int height)
{
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(left, top, width, height);
    return widget;
}

QLabel *label(QWidget *parent, const char *name, const char *text, int left, int top, int width)
{
    // Labels are 13 pixels high; the caller gives only their width.
    return place(new QLabel(QString::fromLatin1(text), parent), name, left, top, width, 13);
}

QPushButton *button(QWidget *parent, const char *name, const char *text, int left, int top,
                    int width)
{
    // Buttons are 25 high, and neither default nor auto-default, so no button is marked as the one
    // Enter presses.
    auto *b = place(new QPushButton(QString::fromLatin1(text), parent), name, left, top, width, 25);
    b->setAutoDefault(false);
    b->setDefault(false);
    return b;
}

QCheckBox *checkBox(QWidget *parent, const char *name, const char *text, int left, int width)
{
    // Every check box sits on the row at 184 and starts checked, so receives, broadcasts, the BVLL
    // header and verbose mode are all on when the window opens.
    auto *c = place(new QCheckBox(QString::fromLatin1(text), parent), name, left, 184, width, 20);
    c->setChecked(true);
    return c;
}

QLineEdit *edit(QWidget *parent, const char *name, const char *text, int left, int top, int width)
{
    // Line edits are 21 pixels high and start with the given Latin-1 text.
    return place(new QLineEdit(QString::fromLatin1(text), parent), name, left, top, width, 21);
}

// Icons and type names from a file's name and kind alone. The stock provider reads
// a file to guess its type, on the window's thread, and a read of /proc/kmsg never
// returns: listing a folder must not open the files in it.
class NameOnlyIconProvider final : public QAbstractFileIconProvider
{
public:
    // Takes the four icons once from the application style, so a QApplication must exist before
    // the first Browse.
    NameOnlyIconProvider()
        : folder_(QApplication::style()->standardIcon(QStyle::SP_DirIcon)),
          file_(QApplication::style()->standardIcon(QStyle::SP_FileIcon)),
          computer_(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon)),
          drive_(QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon))
    { }

    // Computer, drive and folder icons have their own; desktop, trash, network and file all fall
    // through to the plain file icon.
    QIcon icon(IconType type) const override
    {
        switch (type) {
        case Computer:
            return computer_;
        case Drive:
            return drive_;
        case Folder:
            return folder_;
        case Desktop:
        case Trashcan:
        case Network:
        case File:
            break;
        }
        return file_;
    }

    // Decided by isDir alone, which needs only the directory entry and not the file's contents.
    QIcon icon(const QFileInfo &info) const override { return info.isDir() ? folder_ : file_; }

    // A folder is "Folder", a name without suffix "File", and otherwise the suffix upper-cased, so
    // "site.bdt" gives "BDT File".
    QString type(const QFileInfo &info) const override
    {
        if (info.isDir())
            return QStringLiteral("Folder");
        const QString suffix = info.suffix();
        return suffix.isEmpty() ? QStringLiteral("File")
                                : suffix.toUpper() + QStringLiteral(" File");
    }

private:
    QIcon folder_;
    QIcon file_;
    QIcon computer_;
    QIcon drive_;
};

} // namespace

// The port that requests go to also serves as the local port to listen on.
TForm1::TForm1(QWidget *parent) : TForm1(kListenPort, parent) { }

TForm1::TForm1(std::int32_t localPort, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Tesmo/Varnik BBMD Configuration Tool v1.06"));
    QFont font(QStringLiteral("MS Sans Serif"));
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("DejaVu Sans")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(10);
    setFont(font);
    setBackgroundRole(QPalette::Button);
    setAutoFillBackground(true);
    resize(kClientWidth, kClientHeight);
    move(403, 197);

    // Parented to the window, so Qt deletes it with the window; the remote port set here is
    // replaced by DestinationAndSend before each send.
    NMUDP1 = new udp::TNMUDP(this);
    NMUDP1->setObjectName(QStringLiteral("NMUDP1"));
    NMUDP1->SetRemotePort(kListenPort);
    NMUDP1->SetLocalPort(localPort);
    NMUDP1->SetReportLevel(1);

    // Controls must exist before connectControls, which takes the button pointers and installs the
    // arrival callback.
    createControls();
    connectControls();
}

TForm1::~TForm1()
{
    // Arrivals must not reach a half-destroyed window.
    NMUDP1->OnDataReceived = nullptr;
}

void TForm1::createControls()
{
    Label2 = label(this, "Label2", "Tesmo/Varnik IP Address or Host Name", 18, 10, 189);
    Label3 = label(this, "Label3", "", 20, 130, 3);
    Label1 = label(this, "Label1", "Broadcast Distribution Table", 18, 67, 133);
    Label4 = label(this, "Label4", "Foreign Device", 18, 123, 72);
    Label5 = label(this, "Label5", "UDP Port", 224, 10, 45);

    Edit1 = edit(this, "Edit1", "", 162, 90, 231);
    // Read-only: the path is set by Browse, and Write BDT reads it from here.
    Edit1->setReadOnly(true);
    Edit1->setFocusPolicy(Qt::ClickFocus);
    ButtonWriteBDT = button(this, "ButtonWriteBDT", "Write", 89, 88, 56);

    // Spans the full width from kLogTop down to the bottom edge; resizeEvent keeps it so.
    RichEdit1 = place(new TRichEdit(this), "RichEdit1", 0, kLogTop, kClientWidth,
                      kClientHeight - kLogTop);
    RichEdit1->setFocusPolicy(Qt::ClickFocus);
    RichEdit1->setNotices(boxes::logViewNotices());

    ButtonBrowseBDT = button(this, "ButtonBrowseBDT", "Browse", 408, 88, 57);
    IP1 = edit(this, "IP1", "", 18, 32, 191);
    CheckBox1 = checkBox(this, "CheckBox1", "Show Broadcasts", 178, 111);
    CheckBox2 = checkBox(this, "CheckBox2", "Show BVLL Header", 336, 118);

    OpenDialog1 = nullptr; // made afresh by each Browse

    CheckBox3 = checkBox(this, "CheckBox3", "Enable Receives", 21, 111);
    ButtonReadBDT = button(this, "ButtonReadBDT", "Read", 17, 88, 56);
    CheckBox4 = checkBox(this, "CheckBox4", "Verbose Mode", 493, 118);
    ButtonRegisterFD = button(this, "ButtonRegisterFD", "Register", 89, 144, 57);
    ButtonDeleteFD = button(this, "ButtonDeleteFD", "Delete", 161, 144, 56);
    ButtonReadFDT = button(this, "ButtonReadFDT", "Read", 17, 144, 56);
    // The port field starts as hexadecimal text; portFromText turns it into the number that each
    // send uses.
    IP1_port = edit(this, "IP1_port", "0xBAC0", 224, 32, 65);

    // Labels never take keyboard focus, so Tab skips them.
    for (QLabel *l : {Label1, Label2, Label3, Label4, Label5})
        l->setFocusPolicy(Qt::NoFocus);

    QWidget *tabOrder[] = {IP1,           ButtonReadBDT,    ButtonWriteBDT, ButtonBrowseBDT,
                           ButtonReadFDT, ButtonRegisterFD, ButtonDeleteFD, CheckBox3,
                           CheckBox1,     CheckBox2,        CheckBox4,      IP1_port};
    // Chains each pair of neighbours, so 12 widgets give 11 calls; Edit1 and the log take focus
    // only by click and stay out of the chain.
    for (std::size_t i = 1; i < std::size(tabOrder); ++i)
        setTabOrder(tabOrder[i - 1], tabOrder[i]);
}

void TForm1::connectControls()
{
    // Each click calls the handler with the clicked button as Sender; the button and the member
    // pointer are captured by value, so the connection needs nothing else from this scope.
    const auto wire = [this](QPushButton *b, void (TForm1::*handler)(QObject *)) {
        connect(b, &QPushButton::clicked, this,
                [this, b, handler] { guarded(this, [&] { (this->*handler)(b); }); });
    };
    wire(ButtonWriteBDT, &TForm1::ButtonWriteBDTClick);
    wire(ButtonBrowseBDT, &TForm1::ButtonBrowseBDTClick);
    wire(ButtonReadBDT, &TForm1::ButtonReadBDTClick);
    wire(ButtonRegisterFD, &TForm1::ButtonRegisterFDClick);
    wire(ButtonReadFDT, &TForm1::ButtonReadFDTClick);
    wire(ButtonDeleteFD, &TForm1::ButtonDeleteFDClick);

    // Arrivals report errors through showArrivalError instead of the default showError passed for
    // clicks.
    NMUDP1->OnDataReceived = [this](udp::TNMUDP *Sender, std::int32_t NumberBytes,
                                    const std::string &FromIP) {
        guarded(
                this, [&] { NMUDP1DataReceived(Sender, NumberBytes, FromIP); },
                boxes::showArrivalError);
    };
}

void TForm1::resizeEvent(QResizeEvent *event)
{
    // The log takes the whole width and reaches the bottom edge; the rest stay put.
    RichEdit1->setGeometry(0, kLogTop, width(), std::max(0, height() - kLogTop));
    // std::max keeps the height at 0 when the window is shorter than kLogTop; a 500-pixel-high
    // window gives a log 284 pixels high.
    QWidget::resizeEvent(event);
}

bvll::DisplayOptions TForm1::displayOptions() const
{
    // The check boxes are read on every call, so toggling Verbose Mode or Show BVLL Header changes
    // the next packet logged, not earlier ones.
    return {CheckBox4->isChecked(), CheckBox2->isChecked()};
}

namespace {

// The window's signed counts: a count of 0 or less is a message of no octets.
std::span<const std::uint8_t> octets(const std::uint8_t *message, std::int32_t count)
{
    // A null message, or a count of 0 or below such as -1, gives an empty span, so nothing past
    // the buffer is read.
    if (message == nullptr || count <= 0)
        return {};
    return {message, static_cast<std::size_t>(count)};
}

} // namespace

void TForm1::ShowPacket(const std::uint8_t *message, std::int32_t count, bvll::TColor colour)
{
    // Every Show method goes to bvll with the display options read at that moment.
    bvll::ShowPacket(*RichEdit1, displayOptions(), octets(message, count), colour);
}

void TForm1::ShowReceived(const std::uint8_t *message, std::int32_t count,
                          const std::string &FromIP)
{
    bvll::ShowReceived(*RichEdit1, displayOptions(), octets(message, count), FromIP);
}

void TForm1::ShowSent(const std::uint8_t *message, std::int32_t count)
{
    bvll::ShowSent(*RichEdit1, displayOptions(), octets(message, count));
}

void TForm1::NMUDP1DataReceived(QObject *, std::int32_t NumberBytes, const std::string &FromIP)
{
    // Enable Receives and Show Broadcasts decide what filterArrival keeps; the announced byte
    // count and two callbacks do the rest.
    const bvll::ReceiveSwitches switches {CheckBox3->isChecked(), CheckBox1->isChecked()};
    bvll::filterArrival(
            NumberBytes, switches,
            [this](std::uint8_t *buffer, std::int32_t capacity) {
                // Reads the pending datagram into the filter's buffer, up to its capacity.
                return NMUDP1->ReadBuffer(buffer, capacity);
            },
            [this, &FromIP](const std::uint8_t *message, std::int32_t count) {
                // FromIP is captured by reference, so this callback must run before
                // NMUDP1DataReceived returns.
                ShowReceived(message, count, FromIP);
            });
}

void TForm1::DestinationAndSend(const std::uint8_t *buffer, std::int32_t length)
{
    // Host and port come from the fields at every send, so an edit takes effect with the next
    // request.
    NMUDP1->SetRemoteHost(IP1->text().toStdString());
    NMUDP1->SetRemotePort(bvll::portFromText(IP1_port->text().toStdString()));
    // SendBuffer is told the whole buffer's capacity and, apart from it, the length to send.
    NMUDP1->SendBuffer(buffer, static_cast<std::int32_t>(bvll::kPacketBufferSize), length);
}

void TForm1::SendRequest(std::size_t (*build)(std::span<std::uint8_t> out))
{
    // Every request gets a fresh packet buffer, freed when this call returns.
    const auto buffer = std::make_unique<bvll::PacketBuffer>();
    const auto length = static_cast<std::int32_t>(build(*buffer));
    // Logged before sending, so a send that throws still leaves the request in the log before
    // guarded shows the error.
    ShowSent(buffer->data(), length);
    DestinationAndSend(buffer->data(), length);
}

void TForm1::ButtonReadBDTClick(QObject *)
{
    SendRequest(bvll::buildReadBroadcastDistributionTable);
}

void TForm1::ButtonRegisterFDClick(QObject *)
{
    // A captureless lambda converts to the plain function pointer SendRequest takes, with the
    // output span as its only parameter.
    SendRequest([](std::span<std::uint8_t> out) { return bvll::buildRegisterForeignDevice(out); });
}

void TForm1::ButtonReadFDTClick(QObject *)
{
    SendRequest(bvll::buildReadForeignDeviceTable);
}

void TForm1::ButtonDeleteFDClick(QObject *)
{
    boxes::show(this, QStringLiteral("Unimplemented"),
                QStringLiteral("This button not implemented yet."), boxes::Icon::None);
}

void TForm1::ButtonBrowseBDTClick(QObject *)
{
    // A fresh dialog each time: it opens on the BDT filter whatever was chosen last,
    // and its name-completion popup goes with it instead of swallowing the next click.
    NameOnlyIconProvider icons; // outlives the dialog, which only borrows it
    QFileDialog dialog(this, QStringLiteral("Select a BDT file"));
    dialog.setObjectName(QStringLiteral("OpenDialog1"));
    // The same dialog on every desktop, and one that tests can drive.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setIconProvider(&icons);
    dialog.setNameFilters({QStringLiteral("BDT files (*.bdt)"), QStringLiteral("All files (*)")});
    dialog.selectNameFilter(QStringLiteral("BDT files (*.bdt)"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setSizeGripEnabled(true);
    dialog.setWindowModality(Qt::ApplicationModal);

    // OpenDialog1 points at the stack dialog only while exec runs; the scope guard clears it on
    // every way out, exceptions included.
    OpenDialog1 = &dialog;
    const auto forget = qScopeGuard([this] { OpenDialog1 = nullptr; });
    // exec blocks in its own event loop; a cancel leaves Edit1 as it was, and an accept copies the
    // first chosen path.
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        Edit1->setText(dialog.selectedFiles().constFirst());
}

void TForm1::ButtonWriteBDTClick(QObject *)
{
    const auto buffer = std::make_unique<bvll::PacketBuffer>();
    // The header is written first; entryArea then gives the part of the same buffer after it for
    // the BDT entries.
    bvll::beginWriteBroadcastDistributionTable(*buffer);
    const std::int32_t entryOctets = ParseBDTFile(Edit1->text(), bvll::entryArea(*buffer));
    // A negative count means ParseBDTFile has already shown its error box, so nothing more is said
    // or sent.
    if (entryOctets < 0)
        return;
    const auto length = static_cast<std::int32_t>(bvll::completeWriteBroadcastDistributionTable(
            *buffer, static_cast<std::size_t>(entryOctets)));
    // The reader stops at the entries that a packet holds; should its limit and the
    // builder's ever part, Write must not fail without a word.
    Q_ASSERT_X(length != 0, "ButtonWriteBDTClick", "the BDT reader wrote more than a packet holds");
    if (length == 0)
        return;
    // Only a completed packet is logged and sent, in that order, like SendRequest.
    ShowSent(buffer->data(), length);
    DestinationAndSend(buffer->data(), length);
}

std::int32_t TForm1::ParseBDTFile(const QString &path, std::span<std::uint8_t> entries)
{
    // encodeName turns the path into the local file-system encoding, so paths with non-ASCII names
    // open as the dialog shows them.
    const bdt::Result result = bdt::readFile(QFile::encodeName(path).toStdString(), entries);
    if (const bdt::Failure *failure = result.failure()) {
        const std::string text = bdt::failureMessage(path.toStdString(), *failure);
        boxes::show(this, QStringLiteral("Error"), QString::fromStdString(text), boxes::Icon::None);
        // -1 tells the caller that the error box is already shown; a success returns the octet
        // count of the entries, 0 or more.
        return -1;
    }
    return static_cast<std::int32_t>(result.octets());
}

void TForm1::ReportBindFailure()
{
    const int error = NMUDP1->BindErrorNumber();
    // An error number of 0 means the listen port was bound, and nothing is shown.
    if (error == 0)
        return;
    // Only the low 16 bits are shown as the port.
    const auto port = static_cast<std::uint16_t>(NMUDP1->LocalPort() & 0xFFFF);
    boxes::show(this, boxes::kApplicationTitle,
                QString::fromStdString(boxes::bindFailureNotice(port, error)),
                boxes::Icon::Warning);
}
