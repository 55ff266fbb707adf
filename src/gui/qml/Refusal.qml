// Why the window does not open (another window holds the folder, the station folder
// cannot be made): said in a window of its own, since a desktop start has no console.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ApplicationWindow {
    id: refusal
    objectName: "refusal"
    title: "vesk"
    width: 560
    height: Math.max(200, said.implicitHeight + 110)
    visible: true

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 18
        spacing: 14
        Label {
            id: said
            objectName: "refusal_text"
            Layout.fillWidth: true
            text: refusal_text
            wrapMode: Text.Wrap
            font.pixelSize: 16
        }
        Act {
            objectName: "close"
            text: "Close"
            focus: true
            Layout.alignment: Qt.AlignRight
            onClicked: Qt.quit()
        }
    }
}
