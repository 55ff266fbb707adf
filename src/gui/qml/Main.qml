// The window: looks and wiring only. Every operation is the panel's (Root, C++);
// the settings-bound controls read and write the application's properties (app).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQuick.Dialogs
import Vesk

ApplicationWindow {
    id: window
    objectName: "window"
    width: 600
    height: 800
    visible: true
    title: app.title
    color: root.has_background ? root.background : palette.window

    Root {
        id: root
        objectName: "root"
    }

    // A batch or scan under way keeps the window open until it has ended.
    onClosing: (close) => { close.accepted = root.request_close() }
    Connections {
        target: root
        function onReady_to_close() { window.close() }
    }

    FileDialog {
        id: filechooser
        objectName: "filechooser"
        title: "Choose the firmware image"
        currentFolder: root.chooser_folder
        onAccepted: root.set_loadfile_url(selectedFile)
    }

    // A row's least height: the status word and its reason line, never drawn over the
    // next row.
    readonly property int row_min: 46

    // The texts around the rows grow with the window.
    readonly property int text_px: Math.max(13, Math.round(height / 60))

    component Caption: Label {
        color: "#404040"
        font.pixelSize: window.text_px
    }


    // The settings pane: open until the operator folds it or boards start, so the rows
    // have the room; it stays folded after the run, so that every row's result stays in
    // view, until the operator opens it.
    property bool settings_open: true
    readonly property bool settings_shown: settings_open && !root.running
    Connections {
        target: root
        function onRunningChanged() { if (root.running) window.settings_open = false }
    }

    // A question of the window has the keyboard: no key meant for it starts, stops or
    // acknowledges anything.
    readonly property bool asking: close_dialog.visible || shift_dialog.visible

    Shortcut {
        sequences: ["F5", "Ctrl+Return", "Ctrl+Enter"]
        enabled: root.can_start && !window.asking
        onActivated: root.press_start()
    }
    Shortcut {
        sequence: "F6"
        enabled: root.can_scan && !window.asking
        onActivated: root.port_scan(false)
    }
    // A row's number key acknowledges its held failure ("0" for row 10).
    component AckKey: Shortcut {
        required property int slot
        sequence: String((slot + 1) % 10)
        enabled: root.station_running && !window.asking
        onActivated: root.acknowledge(slot)
    }
    AckKey { slot: 0 }
    AckKey { slot: 1 }
    AckKey { slot: 2 }
    AckKey { slot: 3 }
    AckKey { slot: 4 }
    AckKey { slot: 5 }
    AckKey { slot: 6 }
    AckKey { slot: 7 }
    AckKey { slot: 8 }
    AckKey { slot: 9 }
    // Stop, in a batch as in a station: each board ends at its next safe point.
    Shortcut {
        sequence: "Esc"
        enabled: root.running && !window.asking
        onActivated: root.stop_boards()
    }

    // The questions of the window: on closing while boards run, and at the first Start
    // of a shift.
    CloseDialog {
        id: close_dialog
        panel: root
    }
    ShiftDialog {
        id: shift_dialog
        panel: root
        text_px: window.text_px
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 10
        spacing: 8
        enabled: !root.finishing

        RowLayout {
            objectName: "profile_line"
            visible: app.profile_name !== ""
            LockMark {}
            Label { text: "Pinned by the profile " + app.profile_name; color: "#404040"; font.pixelSize: window.text_px }
        }
        Label {
            objectName: "settings_error"
            visible: app.settings_error !== ""
            text: app.settings_error
            color: "#b00020"
            wrapMode: Text.Wrap
            font.pixelSize: window.text_px
            Layout.fillWidth: true
            Layout.preferredWidth: 0
        }
        // What the shift is running without, for as long as it is so.
        Repeater {
            model: [["log_banner", root.log_missing], ["record_banner", root.record_missing]]
            delegate: Label {
                required property var modelData
                objectName: modelData[0]
                visible: modelData[1] !== ""
                text: modelData[1]
                // Wrapped to the window's width, never one clipped line.
                Layout.fillWidth: true
                Layout.preferredWidth: 0
                wrapMode: Text.Wrap
                padding: 6
                color: "white"
                font.bold: true
                font.pixelSize: Math.max(15, window.text_px)
                background: Rectangle { color: "#b00020"; radius: 2 }
            }
        }

        // The settings in one line while the pane is folded, and the fold itself.
        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "settings_line"
                Layout.fillWidth: true
                Layout.minimumWidth: 120
                elide: Text.ElideRight
                visible: !window.settings_shown
                font.pixelSize: window.text_px
                color: "#303030"
                text: app.chip_select + " · " + app.baudrate + " baud · address " + app.offset
                      + (root.len_enabled ? " · length " + app.length : "")
                      + " · verify " + (app.verification ? "on" : "off")
            }
            Item { Layout.fillWidth: true; visible: window.settings_shown && !root.shift_open }
            // The shift, for as long as it lasts: who works the station, under what
            // order. It shares the line with the folded settings and keeps the rows' room;
            // the settings' line gives way first.
            Label {
                objectName: "shift_line"
                visible: root.shift_open
                Layout.fillWidth: window.settings_shown
                // Whole where it fits: the settings' line keeps at least its chip.
                Layout.maximumWidth: window.settings_shown ? -1
                                     : Math.max(0, window.width - 20 - 120 - 3 * 5
                                                   - (end_shift.visible ? end_shift.implicitWidth : 0)
                                                   - (settings_fold.visible ? settings_fold.implicitWidth : 0))
                elide: Text.ElideRight
                text: root.shift_line
                color: "#202020"
                font.bold: true
                font.pixelSize: window.text_px
            }
            Act {
                id: end_shift
                objectName: "end_shift"
                flat: true
                // With the settings, at rest: an end of the shift is seldom, the shift's line
                // keeps the room while the rows show results.
                visible: root.shift_open && window.settings_shown
                text: "End shift"
                onClicked: root.end_shift()
            }
            Act {
                id: settings_fold
                objectName: "settings_fold"
                flat: true
                visible: !root.running
                text: window.settings_open ? "Hide settings ▴" : "Show settings ▾"
                onClicked: window.settings_open = !window.settings_open
            }
        }

        GroupBox {
            title: "Chip and line"
            Layout.fillWidth: true
            enabled: root.can_start
            visible: window.settings_shown

            GridLayout {
                anchors.fill: parent
                columns: 4
                columnSpacing: 10

                Caption { text: "Chip"; LockMark { pin: "chip_select"; anchors.left: parent.right; anchors.leftMargin: 4; anchors.verticalCenter: parent.verticalCenter } }
                StableCombo {
                    id: chip_select
                    objectName: "chip_select"
                    Layout.fillWidth: true
                    enabled: !app.pinned("chip_select")
                    model: root.chip_choices
                    shown: app.chip_select
                    onActivated: (i) => { app.chip_select = textAt(i); root.chip_changed() }
                }
                Caption { text: "Baud rate"; LockMark { pin: "baudrate"; anchors.left: parent.right; anchors.leftMargin: 4; anchors.verticalCenter: parent.verticalCenter } }
                StableCombo {
                    id: baudrate
                    objectName: "baudrate"
                    Layout.fillWidth: true
                    enabled: !app.pinned("baudrate")
                    model: root.baud_choices
                    shown: app.baudrate
                    onActivated: (i) => { app.baudrate = textAt(i) }
                }

                Caption { text: "Flash pins"; enabled: root.pin_enabled; LockMark { pin: "flash_pin"; anchors.left: parent.right; anchors.leftMargin: 4; anchors.verticalCenter: parent.verticalCenter } }
                StableCombo {
                    id: flash_pins
                    objectName: "flash_pins"
                    Layout.fillWidth: true
                    enabled: root.pin_enabled && !app.pinned("flash_pin")
                    model: root.pin_choices
                    shown: root.pin_text
                    onActivated: (i) => root.set_pin_text(textAt(i))
                }
                Caption { text: "Address (hex)"; LockMark { pin: "offset"; anchors.left: parent.right; anchors.leftMargin: 4; anchors.verticalCenter: parent.verticalCenter } }
                TextField {
                    id: fw_offset
                    objectName: "fw_offset"
                    Layout.fillWidth: true
                    enabled: !app.pinned("offset")
                    text: root.offset_text
                    onTextEdited: root.edit_offset(text)
                    readonly property bool valid: root.offset_valid
                    background: FieldFrame { field: fw_offset }
                    ToolTip.visible: !valid && activeFocus
                    ToolTip.text: root.offset_problem
                }

                // Why the address cannot be used, beside it.
                Label {
                    objectName: "offset_problem"
                    Layout.columnSpan: 2
                    Layout.fillWidth: true
                    Layout.preferredWidth: 0
                    text: root.offset_problem !== "" ? root.offset_problem : root.length_problem
                    visible: text !== ""
                    color: "#b00020"
                    wrapMode: Text.Wrap
                    maximumLineCount: 3
                    font.pixelSize: 12
                }
                Item { Layout.columnSpan: 2; Layout.fillWidth: true; visible: !root.offset_problem && !root.length_problem }
                Caption { text: "Length (hex)"; enabled: root.len_enabled; LockMark { pin: "length"; anchors.left: parent.right; anchors.leftMargin: 4; anchors.verticalCenter: parent.verticalCenter } }
                TextField {
                    id: fw_len
                    objectName: "fw_len"
                    Layout.fillWidth: true
                    enabled: root.len_enabled && !app.pinned("length")
                    text: root.length_text
                    onTextEdited: root.edit_length(text)
                    readonly property bool valid: root.length_valid
                    background: FieldFrame { field: fw_len }
                    ToolTip.visible: !valid && activeFocus
                    ToolTip.text: root.length_problem
                }
            }
        }

        GroupBox {
            title: "Options"
            Layout.fillWidth: true
            enabled: root.can_start
            visible: window.settings_shown

            GridLayout {
                anchors.fill: parent
                columns: 3
                CheckBox {
                    objectName: "chk_keep_data"
                    FocusRing {}
                    LockMark { pin: "keep_data"; anchors.right: parent.right; anchors.rightMargin: -8; anchors.verticalCenter: parent.verticalCenter }
                    text: "Keep user data"
                    enabled: root.keep_data_enabled && !app.pinned("keep_data")
                    checked: app.keep_data
                    onToggled: app.keep_data = checked
                }
                CheckBox {
                    objectName: "chk_keep_wifi_cal"
                    FocusRing {}
                    LockMark { pin: "keep_wifi_cal"; anchors.right: parent.right; anchors.rightMargin: -8; anchors.verticalCenter: parent.verticalCenter }
                    text: "Keep Wi-Fi calibration"
                    enabled: root.keep_wifi_cal_enabled && !app.pinned("keep_wifi_cal")
                    checked: app.keep_wifi_cal
                    onToggled: app.keep_wifi_cal = checked
                }
                CheckBox {
                    objectName: "chk_reset_dev"
                    FocusRing {}
                    LockMark { pin: "reset_dev"; anchors.right: parent.right; anchors.rightMargin: -8; anchors.verticalCenter: parent.verticalCenter }
                    text: "Reset device"
                    enabled: root.reset_dev_enabled && !app.pinned("reset_dev")
                    checked: app.reset_dev
                    onToggled: app.reset_dev = checked
                }
                CheckBox {
                    objectName: "chk_verification"
                    FocusRing {}
                    LockMark { pin: "verification"; anchors.right: parent.right; anchors.rightMargin: -8; anchors.verticalCenter: parent.verticalCenter }
                    enabled: !app.pinned("verification")
                    text: "Verify"
                    checked: app.verification
                    onToggled: app.verification = checked
                }
                CheckBox {
                    objectName: "chk_factory_mode"
                    FocusRing {}
                    LockMark { pin: "factory_mode"; anchors.right: parent.right; anchors.rightMargin: -8; anchors.verticalCenter: parent.verticalCenter }
                    enabled: !app.pinned("factory_mode")
                    text: "Factory mode"
                    checked: app.factory_mode
                    onToggled: app.factory_mode = checked
                }
            }
        }

        GroupBox {
            title: "Firmware image"
            Layout.fillWidth: true
            enabled: root.can_start
            visible: window.settings_shown

            RowLayout {
                anchors.fill: parent
                StableCombo {
                    id: disk_list
                    objectName: "disk_list"
                    Layout.preferredWidth: 70
                    enabled: root.disk_enabled && !app.pinned("fw_name")
                    model: root.disk_choices
                    shown: root.disk_text
                    onActivated: (i) => root.change_disk(textAt(i))
                }
                TextField {
                    id: loadfile
                    objectName: "loadfile"
                    Layout.fillWidth: true
                    enabled: !app.pinned("fw_name")
                    text: app.fw_name
                    onTextEdited: app.fw_name = text
                }
                Act {
                    objectName: "browse"
                    text: "Browse…"
                    enabled: !app.pinned("fw_name")
                    LockMark { pin: "fw_name"; anchors.left: parent.right; anchors.leftMargin: 3; anchors.verticalCenter: parent.verticalCenter }
                    onClicked: filechooser.open()
                }
            }
        }
        Label {
            objectName: "image_facts"
            Layout.fillWidth: true
            elide: Text.ElideMiddle
            font.pixelSize: window.text_px
            text: root.image_size >= 0
                  ? root.image_name + " · " + root.image_size + " bytes · SHA-256 " + root.image_digest
                  : app.fw_name === "" ? "no image chosen" : "cannot read " + app.fw_name
            color: root.image_size >= 0 ? "#303030" : "#b00020"
        }
        Label {
            objectName: "identity_line"
            visible: root.identity_line !== ""
            Layout.fillWidth: true
            elide: Text.ElideRight
            font.pixelSize: window.text_px
            text: root.identity_line
            color: "#303030"
        }

        Frame {
            id: rows_frame
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.minimumHeight: 3 * window.row_min + 12

            // Rows never shrink below their least height: where the window is too low
            // for ten of them, the rows scroll instead of drawing over each other.
            Flickable {
                id: rows_view
                objectName: "rows_view"
                anchors.fill: parent
                clip: contentHeight > height
                interactive: contentHeight > height
                boundsBehavior: Flickable.StopAtBounds
                contentWidth: width
                contentHeight: Math.max(height, 10 * window.row_min + 9 * rows_column.spacing)
                ScrollBar.vertical: ScrollBar { policy: rows_view.interactive ? ScrollBar.AlwaysOn : ScrollBar.AlwaysOff }

                ColumnLayout {
                    id: rows_column
                    width: rows_view.width - (rows_view.interactive ? 12 : 0)
                    height: rows_view.contentHeight
                    spacing: 2

                    Repeater {
                        objectName: "rows"
                        model: root.rows

                        delegate: PortRow {
                            panel: root
                            Layout.fillWidth: true
                            Layout.fillHeight: true
                            Layout.minimumHeight: window.row_min
                            // Every row as high as the others, whatever its texts.
                            Layout.preferredHeight: window.row_min
                        }
                    }
                }
            }

            // A refused start: whatever the rows show is not this start's.
            NotStarted {
                panel: root
                height_px: window.height
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "summary"
                Layout.fillWidth: true
                font.pixelSize: Math.max(18, Math.round(window.height / 36))
                textFormat: Text.StyledText
                wrapMode: Text.WordWrap
                text: (root.summary_earlier ? "Earlier " : "") + (root.station_shown
                      ? (root.summary_earlier ? "station: " : "Station: ") + "<font color='#1b873f'><b>" + root.station_passed + " passed</b></font> · "
                        + "<font color='#c62828'><b>" + root.station_failed + " failed</b></font> · "
                        + root.station_programming + " programming · " + root.station_per_hour + " boards/h · "
                        + root.station_seconds + " s" + (root.station_running ? "" : " · stopped")
                      : root.batch_shown
                      ? (root.summary_earlier ? "batch: " : "Batch: ") + "<font color='#1b873f'><b>" + root.batch_passed + " passed</b></font> · "
                        + "<font color='#c62828'><b>" + root.batch_failed + " failed</b></font> · "
                        + (root.batch_stopped > 0 ? root.batch_stopped + " stopped · " : "")
                        + (root.batch_untouched > 0 ? root.batch_untouched + " not programmed · " : "")
                        + root.batch_running + " running · " + root.batch_seconds + " s"
                      : "Batch: none yet")
            }
        }
        // The window's totals under the summary: the button row keeps its room for the
        // controls.
        Label {
            objectName: "totals"
            Layout.fillWidth: true
            elide: Text.ElideRight
            font.pixelSize: Math.max(14, Math.round(window.height / 50))
            text: root.finishing ? "finishing: waiting for the scan"
                  : "Total: " + root.total_passed + " passed · " + root.total_failed + " failed · "
                    + (root.total_stopped > 0 ? root.total_stopped + " stopped · " : "")
                    + (root.total_untouched > 0 ? root.total_untouched + " not programmed · " : "") + "yield "
                    + (root.total_passed + root.total_failed > 0
                       ? (100 * root.total_passed / (root.total_passed + root.total_failed)).toFixed(1) + " %" : "–")
        }
        Label {
            objectName: "line_banner"
            Layout.fillWidth: true
            visible: root.line_banner !== ""
            text: root.line_banner
            color: "#8a5a00"
            font.pixelSize: Math.max(14, window.text_px)
            wrapMode: Text.Wrap
            Layout.preferredWidth: 0
        }
        Label {
            objectName: "message"
            Layout.fillWidth: true
            visible: root.message !== ""
            text: root.message
            color: "#b00020"
            font.pixelSize: Math.max(14, window.text_px)
            wrapMode: Text.Wrap
            Layout.preferredWidth: 0
        }

        RowLayout {
            Layout.fillWidth: true
            Act {
                objectName: "scan"
                text: "Scan (F6)"
                enabled: root.can_scan
                onClicked: root.port_scan(false)
            }
            BusyIndicator {
                objectName: "busy"
                running: root.scanning
                visible: running
                Layout.preferredHeight: 32
                Layout.preferredWidth: 32
            }
            Act {
                objectName: "enable_all"
                text: "Enable All"
                enabled: root.can_start
                onClicked: root.lazy_switch(text)
            }
            Act {
                objectName: "disable_all"
                text: "Disable All"
                enabled: root.can_start
                onClicked: root.lazy_switch(text)
            }
            Item { Layout.fillWidth: true }
            // On: Start runs the station, each slot programming every board put on it,
            // until Stop.
            Switch {
                objectName: "continuous"
                text: "Continuous"
                enabled: root.can_start
                checked: app.continuous
                onToggled: app.continuous = checked
                FocusRing {}
            }
            Act {
                objectName: "start"
                text: "Start (F5)"
                highlighted: true
                visible: !root.running
                enabled: root.can_start
                onClicked: root.press_start()
            }
            // The end of a running batch or station, in Start's place.
            Act {
                objectName: "stop"
                text: "Stop (Esc)"
                visible: root.running
                onClicked: root.stop_boards()
            }
        }
    }
}
