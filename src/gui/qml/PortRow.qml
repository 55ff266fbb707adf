// One port row: switch, port, bar and status. Its colour is its result (green passed,
// red failed, neutral while running or idle), and its text grows with the row.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: row
    required property var model
    required property int index
    required property bool active
    required property string port
    required property var choices
    required property int bar
    required property string status
    required property string result
    required property string headline
    required property string detail
    required property bool missing
    required property string phase
    required property string counts
    required property string identity
    required property var panel

    objectName: "item" + (index + 1)
    radius: 3
    // What the row's colour says, as properties the tests read.
    readonly property color tone: result === "pass" ? "#1b873f" : result === "fail" ? "#c62828" : "#5f6b7a"
    color: result === "pass" ? "#d3f2da" : result === "fail" ? "#f9d2d2" : "transparent"

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 2
        anchors.rightMargin: 4
        spacing: 8

        Label {
            text: row.index + 1
            horizontalAlignment: Text.AlignRight
            Layout.preferredWidth: 18
        }
        Switch {
            objectName: "switch"
            enabled: row.panel.can_start
            checked: row.active
            onToggled: row.model.active = checked
            FocusRing {}
        }
        StableCombo {
            id: port
            objectName: "port"
            Layout.preferredWidth: Math.max(140, row.width * 0.26)
            enabled: row.panel.can_start
            model: row.choices
            shown: row.port
            hoverEnabled: true
            popup.width: Math.max(width, 420)
            onActivated: (i) => { row.model.port = textAt(i) }
            // "/dev/serial/by-id/…-if00-port0": the middle goes, the full path is the tip.
            contentItem: Label {
                leftPadding: 6
                rightPadding: port.indicator ? port.indicator.width : 0
                text: port.displayText
                elide: Text.ElideMiddle
                verticalAlignment: Text.AlignVCenter
                color: row.missing ? "#c62828" : palette.buttonText
                font.italic: row.missing
            }
            ToolTip.visible: hovered && row.port !== "" && row.port !== "NONE"
            ToolTip.text: row.missing ? row.port + " (not present)" : row.port
            ToolTip.delay: 500
        }
        ProgressBar {
            id: progress
            objectName: "bar"
            Layout.fillWidth: true
            Layout.minimumWidth: 60
            Layout.preferredHeight: Math.max(14, row.height * 0.4)
            from: 0
            to: 100
            value: row.bar
            readonly property color fill: row.tone
            background: Rectangle {
                implicitHeight: 14
                color: "#e4e7eb"
                radius: 2
            }
            contentItem: Item {
                Rectangle {
                    width: progress.visualPosition * parent.width
                    height: parent.height
                    radius: 2
                    color: progress.fill
                }
            }
        }
        // The identity the row's board took ("VK24-00000012", "... void").
        Label {
            objectName: "identity"
            visible: row.identity !== ""
            text: row.identity
            font.pixelSize: Math.max(11, Math.round(row.height * 0.24))
            color: "#404040"
        }
        // Continuous production: the boards this slot has passed and failed.
        Label {
            objectName: "counts"
            visible: row.counts !== ""
            text: row.counts
            font.pixelSize: Math.max(11, Math.round(row.height * 0.24))
            color: "#404040"
            Layout.preferredWidth: 58
        }
        ColumnLayout {
            readonly property real room: Math.max(150, row.width * 0.3)
            Layout.preferredWidth: room
            Layout.maximumWidth: room
            Layout.minimumWidth: room
            Layout.fillHeight: true
            spacing: 0
            Label {
                objectName: "status"
                Layout.fillWidth: true
                Layout.preferredWidth: 0
                Layout.fillHeight: true
                text: row.headline
                // Readable from a metre away, and larger as the window grows.
                font.pixelSize: Math.max(16, Math.round(row.height * 0.5))
                font.bold: row.result === "pass" || row.result === "fail"
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: 12
                verticalAlignment: row.detail === "" ? Text.AlignVCenter : Text.AlignBottom
                color: row.result === "running" || row.result === "idle" || row.result === "off" ? palette.windowText : row.tone
            }
            Label {
                objectName: "reason"
                Layout.fillWidth: true
                Layout.preferredWidth: 0
                visible: text !== ""
                text: row.detail
                // The end of a long reason says most ("…maybe losing uart adapter"),
                // and the seconds come last.
                elide: Text.ElideLeft
                font.pixelSize: Math.max(11, Math.round(row.height * 0.24))
                color: row.missing || row.result === "fail" ? "#8e1b1b" : "#404040"
            }
        }
    }
}
