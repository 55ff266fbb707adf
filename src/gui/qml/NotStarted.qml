// A refused start: whatever the rows show is not this start's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: not_started
    required property var panel
    // The window's height, which its type grows with.
    required property int height_px
    objectName: "not_started"
    anchors.fill: parent
    visible: not_started.panel.not_started
    color: "#d8ffffff"
    ColumnLayout {
        anchors.centerIn: parent
        width: parent.width - 40
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "NOT STARTED"
            color: "#b00020"
            font.bold: true
            font.pixelSize: Math.max(36, Math.round(not_started.height_px / 14))
        }
        // The reason whole: a digest or a path is wrapped anywhere, never cut.
        Label {
            objectName: "not_started_reason"
            Layout.fillWidth: true
            Layout.preferredWidth: 0
            horizontalAlignment: Text.AlignHCenter
            text: not_started.panel.message + "\nNo board was programmed by this start."
            wrapMode: Text.Wrap
            color: "#303030"
            font.pixelSize: Math.max(15, Math.round(not_started.height_px / 45))
        }
    }
}
