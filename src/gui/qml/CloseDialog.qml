// Closing while boards run: the window asks, and stays to show the results.
import QtQuick
import QtQuick.Controls

Dialog {
    id: close_dialog
    required property var panel
    objectName: "close_dialog"
    anchors.centerIn: parent
    modal: true
    title: "Boards are still running"
    closePolicy: Popup.CloseOnEscape
    // The keyboard is the question's while it is open: its safe answer has the
    // focus, so Enter and Space answer it at once.
    focus: true
    onOpened: keep_button.forceActiveFocus(Qt.TabFocusReason)
    Label {
        text: "Closing now would hide their results.\nKeep running, or stop each board at its next safe point?\nEither way the window stays open to show the results."
    }
    footer: DialogButtonBox {
        Act {
            id: keep_button
            objectName: "keep_running"
            text: "Keep running"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            onClicked: close_dialog.close()
        }
        Act {
            objectName: "stop_boards"
            text: "Stop the boards"
            DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
            onClicked: { close_dialog.panel.stop_boards(); close_dialog.close() }
        }
    }
    onClosed: {
        close_dialog.panel.question_closed()
        if (close_dialog.panel.close_asked)
            close_dialog.panel.keep_running()
    }
    // Opened and closed by the panel's question.
    Connections {
        target: close_dialog.panel
        function onClose_askedChanged()
        {
            if (close_dialog.panel.close_asked) {
                close_dialog.open()
                keep_button.forceActiveFocus(Qt.TabFocusReason)
            } else {
                close_dialog.close()
            }
        }
    }
}
