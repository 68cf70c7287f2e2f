#pragma once

#include "bvll/bvll.h"
#include "bvll/display.h"

#include <QWidget>

#include <cstdint>
#include <span>
#include <string>

class QCheckBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
namespace udp {
class TNMUDP;
}
class TRichEdit;

// The main window: fields, buttons and check boxes wired to the protocol core,
// the BDT reader and the UDP endpoint.
class TForm1 : public QWidget
{
    Q_OBJECT

public:
    static constexpr std::int32_t kListenPort = bvll::kDefaultPort;

    explicit TForm1(QWidget *parent = nullptr);
    // localPort: the UDP port to listen on; tests pass 0 so that they never share 47808.
    explicit TForm1(std::int32_t localPort, QWidget *parent = nullptr);
    ~TForm1() override;

    udp::TNMUDP *NMUDP1;
    QLineEdit *Edit1;
    QLabel *Label2;
    QPushButton *ButtonWriteBDT;
    TRichEdit *RichEdit1;
    QPushButton *ButtonBrowseBDT;
    QLineEdit *IP1;
    QLabel *Label3;
    QCheckBox *CheckBox1;
    QCheckBox *CheckBox2;
    QFileDialog *OpenDialog1; // the file dialog while Browse has it open, else null
    QCheckBox *CheckBox3;
    QLabel *Label1;
    QPushButton *ButtonReadBDT;
    QCheckBox *CheckBox4;
    QLabel *Label4;
    QPushButton *ButtonRegisterFD;
    QPushButton *ButtonDeleteFD;
    QPushButton *ButtonReadFDT;
    QLineEdit *IP1_port;
    QLabel *Label5;

    void NMUDP1DataReceived(QObject *Sender, std::int32_t NumberBytes, const std::string &FromIP);
    void ButtonWriteBDTClick(QObject *Sender);
    void ButtonBrowseBDTClick(QObject *Sender);
    void ButtonReadBDTClick(QObject *Sender);
    void ButtonRegisterFDClick(QObject *Sender);
    void ButtonReadFDTClick(QObject *Sender);
    void ButtonDeleteFDClick(QObject *Sender);

    void ShowPacket(const std::uint8_t *message, std::int32_t count, bvll::TColor colour);
    void ShowReceived(const std::uint8_t *message, std::int32_t count, const std::string &FromIP);
    void ShowSent(const std::uint8_t *message, std::int32_t count);
    std::int32_t ParseBDTFile(const QString &path, std::span<std::uint8_t> entries);

    // Once, after the window is first shown: tells the user when the listen port could not be
    // bound.
    void ReportBindFailure();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void createControls();
    void connectControls();
    void DestinationAndSend(const std::uint8_t *buffer, std::int32_t length);
    // Builds a request in a fresh packet buffer, logs it and sends it.
    void SendRequest(std::size_t (*build)(std::span<std::uint8_t> out));
    bvll::DisplayOptions displayOptions() const;
};
