// One port row: switch, port, bar and status. Its colour is its result (green passed,
// red failed, neutral while running or idle), a shape beside it says the same without
// colour, and its text grows with the row. While boards run, the switch and the port
// list (which cannot be used then) give their room to the port's name, and the station's
// counts and the board's identity sit under the bar: the status word keeps its room.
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
    required property string port_label
    required property bool latched
    required property string cue
    required property var panel

    objectName: "item" + (index + 1)
    radius: 3
    // Nothing of a row is drawn over its neighbours.
    clip: true
    // What the row's colour says, as properties the tests read. A stopped board is
    // neither passed nor failed: neutral grey.
    readonly property color tone: result === "pass" ? "#1b873f" : result === "fail" ? "#c62828" : "#5f6b7a"
    color: result === "pass" ? "#d3f2da" : result === "fail" ? "#f9d2d2" : result === "stopped" ? "#e4e7eb" : "transparent"

    // A click on a failure held on the row says the operator has seen it.
    TapHandler {
        enabled: row.latched
        onTapped: row.panel.acknowledge(row.index)
    }

    // While boards run the row's switch and port cannot be changed: their room goes to
    // the status word.
    readonly property bool compact: panel.running
    // The small texts grow with the window, as far as the row is high enough for them.
    readonly property int small_px: Math.max(11, Math.min(Math.round(Window.height / 70), Math.round(height * 0.24)))
    readonly property string under_bar: counts + (compact ? "" : identity)

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 2
        anchors.rightMargin: 4
        spacing: 8

        Label {
            objectName: "number"
            text: row.index + 1
            horizontalAlignment: Text.AlignRight
            font.pixelSize: Math.max(13, Math.min(Math.round(row.Window.height / 60), Math.round(row.height * 0.4)))
            Layout.preferredWidth: Math.max(18, font.pixelSize * 1.3)
        }
        // The row's shape; its room stays when there is nothing to show, so the rows
        // stay aligned.
        Item {
            readonly property int side: Math.max(20, Math.round(row.height * 0.42))
            Layout.preferredWidth: side
            Layout.minimumWidth: side
            Layout.preferredHeight: side
            Cue {
                anchors.fill: parent
                kind: row.cue
                tone: row.tone
            }
        }
        Switch {
            objectName: "switch"
            visible: !row.compact
            enabled: row.panel.can_start
            checked: row.active
            onToggled: row.model.active = checked
            FocusRing {}
        }
        StableCombo {
            id: port
            objectName: "port"
            visible: !row.compact
            Layout.preferredWidth: Math.max(96, row.width * 0.2)
            enabled: row.panel.can_start
            model: row.choices
            shown: row.port
            hoverEnabled: true
            font.pixelSize: row.small_px + 1
            // The list is as wide as its longest name needs (within the window), each
            // entry the part of its name that differs first, then the whole name.
            popup.width: Math.min(Math.max(width, 520), row.Window.width - 20)
            onActivated: (i) => { row.model.port = textAt(i) }
            delegate: ItemDelegate {
                required property string modelData
                required property int index
                objectName: "port_choice"
                width: port.popup.width
                highlighted: port.highlightedIndex === index
                contentItem: Column {
                    Label {
                        text: row.panel.port_label(modelData, row.choices)
                        font.bold: true
                    }
                    Label {
                        width: parent.width
                        text: modelData
                        elide: Text.ElideMiddle
                        font.pixelSize: 11
                        color: "#505050"
                    }
                }
                ToolTip.visible: hovered
                ToolTip.text: modelData
                ToolTip.delay: 500
            }
            // "/dev/serial/by-id/usb-…_A10K3Z4Q-if00-port0" shows "…A10K3Z4Q…"; the
            // full path is the tip.
            contentItem: Label {
                objectName: "port_label"
                leftPadding: 6
                rightPadding: port.indicator ? port.indicator.width : 0
                text: row.port === "NONE" || row.port === "" ? port.displayText : row.port_label
                elide: Text.ElideMiddle
                verticalAlignment: Text.AlignVCenter
                font.pixelSize: port.font.pixelSize
                color: row.missing ? "#c62828" : palette.buttonText
                font.italic: row.missing
            }
            ToolTip.visible: hovered && row.port !== "" && row.port !== "NONE"
            ToolTip.text: row.missing ? row.port + " (not present)" : row.port
            ToolTip.delay: 500
        }
        // The port's name alone while boards run, and under it the identity the row's
        // board took ("VK24-00000012", "... void").
        ColumnLayout {
            visible: row.compact
            spacing: 0
            readonly property real room: Math.max(84, row.width * 0.14)
            Layout.preferredWidth: room
            Layout.maximumWidth: room
            Label {
                objectName: "port_name"
                Layout.fillWidth: true
                Layout.preferredWidth: 0
                text: row.port === "NONE" || row.port === "" ? "–" : row.port_label
                elide: Text.ElideMiddle
                font.pixelSize: row.small_px + 1
                color: row.missing ? "#c62828" : "#303030"
                HoverHandler { id: name_hover }
                ToolTip.visible: name_hover.hovered && row.port !== "" && row.port !== "NONE"
                ToolTip.text: row.missing ? row.port + " (not present)" : row.port
                ToolTip.delay: 500
            }
            Label {
                objectName: "identity"
                visible: row.identity !== ""
                Layout.fillWidth: true
                Layout.preferredWidth: 0
                text: row.identity
                elide: Text.ElideRight
                font.pixelSize: row.small_px
                color: "#404040"
                HoverHandler { id: compact_identity_hover }
                ToolTip.visible: compact_identity_hover.hovered && truncated
                ToolTip.text: row.identity
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.minimumWidth: 40
            Layout.fillHeight: true
            spacing: 2
            Item { Layout.fillHeight: true }
            ProgressBar {
                id: progress
                objectName: "bar"
                Layout.fillWidth: true
                Layout.preferredHeight: Math.max(12, row.height * (row.under_bar === "" ? 0.4 : 0.28))
                from: 0
                to: 100
                value: row.bar
                readonly property color fill: row.tone
                background: Rectangle {
                    implicitHeight: 12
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
            RowLayout {
                Layout.fillWidth: true
                visible: row.under_bar !== ""
                spacing: 8
                // Continuous production: the boards this slot has passed and failed.
                Label {
                    objectName: "counts"
                    visible: row.counts !== ""
                    text: row.counts
                    font.pixelSize: row.small_px
                    color: "#404040"
                }
                // The board's identity, here while the port list is shown.
                Label {
                    objectName: "identity_at_rest"
                    visible: row.identity !== "" && !row.compact
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                    text: row.identity
                    elide: Text.ElideRight
                    font.pixelSize: row.small_px
                    color: "#404040"
                    HoverHandler { id: identity_hover }
                    ToolTip.visible: identity_hover.hovered && truncated
                    ToolTip.text: row.identity
                }
                Item { Layout.fillWidth: true; visible: row.identity === "" }
            }
            Item { Layout.fillHeight: true }
        }
        ColumnLayout {
            // While boards run the switch and port list are gone: the word and its
            // reason take most of their room.
            readonly property real room: Math.max(240, row.width * (row.compact ? 0.5 : 0.42))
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
                // Readable from a metre away, and larger as the window grows. A
                // result word never shrinks below 24 px; a longer phase text may.
                readonly property bool word: row.result === "pass" || row.result === "fail" || row.result === "stopped"
                font.pixelSize: Math.max(24, Math.round(row.height * (row.detail === "" ? 0.5 : 0.42)))
                font.bold: row.result === "pass" || row.result === "fail"
                fontSizeMode: Text.HorizontalFit
                minimumPixelSize: word ? 24 : 14
                verticalAlignment: row.detail === "" ? Text.AlignVCenter : Text.AlignBottom
                color: row.result === "running" || row.result === "idle" || row.result === "off" ? palette.windowText : row.tone
            }
            Label {
                objectName: "reason"
                Layout.fillWidth: true
                Layout.preferredWidth: 0
                visible: text !== ""
                text: row.detail
                // A long reason is cut at a word, never in one, and the whole of it
                // is the tip.
                wrapMode: Text.WordWrap
                maximumLineCount: row.height >= 52 ? 2 : 1
                font.pixelSize: row.small_px
                HoverHandler { id: reason_hover }
                ToolTip.visible: reason_hover.hovered && truncated
                ToolTip.text: row.detail
                color: row.missing || row.result === "fail" ? "#8e1b1b" : "#404040"
            }
        }
    }
}
