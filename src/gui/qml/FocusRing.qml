// The ring round the control that has the keyboard's focus, the same on every control.
import QtQuick

Rectangle {
    objectName: "focus_ring"
    anchors.fill: parent
    anchors.margins: -3
    z: 10
    radius: 4
    color: "transparent"
    border.width: 2
    border.color: "#e07b00"
    visible: parent && (parent.visualFocus === true || (parent.visualFocus === undefined && parent.activeFocus))
}
