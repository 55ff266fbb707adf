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

    component Caption: Label {
        color: "#404040"
        font.pixelSize: 13
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 10
        spacing: 8
        enabled: !root.finishing

        Label {
            objectName: "settings_error"
            visible: app.settings_error !== ""
            text: app.settings_error
            color: "#b00020"
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }

        GroupBox {
            title: "Chip and line"
            Layout.fillWidth: true
            enabled: root.can_start

            GridLayout {
                anchors.fill: parent
                columns: 4
                columnSpacing: 10

                Caption { text: "Chip" }
                ComboBox {
                    id: chip_select
                    objectName: "chip_select"
                    Layout.fillWidth: true
                    model: root.chip_choices
                    displayText: app.chip_select
                    onActivated: (i) => { app.chip_select = textAt(i); root.chip_changed() }
                }
                Caption { text: "Baud rate" }
                ComboBox {
                    id: baudrate
                    objectName: "baudrate"
                    Layout.fillWidth: true
                    model: root.baud_choices
                    displayText: app.baudrate
                    onActivated: (i) => { app.baudrate = textAt(i) }
                }

                Caption { text: "Flash pins"; enabled: root.pin_enabled }
                ComboBox {
                    id: flash_pins
                    objectName: "flash_pins"
                    Layout.fillWidth: true
                    enabled: root.pin_enabled
                    model: root.pin_choices
                    displayText: root.pin_text
                    onActivated: (i) => root.set_pin_text(textAt(i))
                }
                Caption { text: "Address (hex)" }
                TextField {
                    id: fw_offset
                    objectName: "fw_offset"
                    Layout.fillWidth: true
                    text: app.offset
                    onTextEdited: app.offset = text
                }

                Item { Layout.columnSpan: 2; Layout.fillWidth: true }
                Caption { text: "Length (hex)"; enabled: root.len_enabled }
                TextField {
                    id: fw_len
                    objectName: "fw_len"
                    Layout.fillWidth: true
                    enabled: root.len_enabled
                    text: app.length
                    onTextEdited: app.length = text
                }
            }
        }

        GroupBox {
            title: "Options"
            Layout.fillWidth: true
            enabled: root.can_start

            GridLayout {
                anchors.fill: parent
                columns: 3
                CheckBox {
                    objectName: "chk_keep_data"
                    text: "Keep user data"
                    enabled: root.keep_data_enabled
                    checked: app.keep_data
                    onToggled: app.keep_data = checked
                }
                CheckBox {
                    objectName: "chk_keep_wifi_cal"
                    text: "Keep Wi-Fi calibration"
                    enabled: root.keep_wifi_cal_enabled
                    checked: app.keep_wifi_cal
                    onToggled: app.keep_wifi_cal = checked
                }
                CheckBox {
                    objectName: "chk_reset_dev"
                    text: "Reset device"
                    enabled: root.reset_dev_enabled
                    checked: app.reset_dev
                    onToggled: app.reset_dev = checked
                }
                CheckBox {
                    objectName: "chk_verification"
                    text: "Verify"
                    checked: app.verification
                    onToggled: app.verification = checked
                }
                CheckBox {
                    objectName: "chk_factory_mode"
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

            RowLayout {
                anchors.fill: parent
                ComboBox {
                    id: disk_list
                    objectName: "disk_list"
                    Layout.preferredWidth: 70
                    enabled: root.disk_enabled
                    model: root.disk_choices
                    displayText: root.disk_text
                    onActivated: (i) => root.change_disk(textAt(i))
                }
                TextField {
                    id: loadfile
                    objectName: "loadfile"
                    Layout.fillWidth: true
                    text: app.fw_name
                    onTextEdited: app.fw_name = text
                }
                Button {
                    objectName: "browse"
                    text: "Browse…"
                    onClicked: filechooser.open()
                }
            }
        }

        Frame {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                anchors.fill: parent
                spacing: 2

                Repeater {
                    objectName: "rows"
                    model: root.rows

                    delegate: RowLayout {
                        id: row
                        required property var model
                        required property int index
                        required property bool active
                        required property string port
                        required property var choices
                        required property int bar
                        required property string status
                        objectName: "item" + (index + 1)
                        Layout.fillWidth: true
                        Layout.fillHeight: true
                        spacing: 8

                        Label {
                            text: row.index + 1
                            horizontalAlignment: Text.AlignRight
                            Layout.preferredWidth: 18
                        }
                        Switch {
                            objectName: "switch"
                            enabled: root.can_start
                            checked: row.active
                            onToggled: row.model.active = checked
                        }
                        ComboBox {
                            objectName: "port"
                            Layout.preferredWidth: 150
                            enabled: root.can_start
                            model: row.choices
                            displayText: row.port
                            onActivated: (i) => { row.model.port = textAt(i) }
                        }
                        ProgressBar {
                            objectName: "bar"
                            Layout.fillWidth: true
                            from: 0
                            to: 100
                            value: row.bar
                        }
                        Label {
                            objectName: "status"
                            Layout.preferredWidth: 110
                            text: row.status
                            elide: Text.ElideRight
                            color: row.status.startsWith("OK") ? "#1b7f2a"
                                 : row.status.indexOf("Fail") >= 0 || row.status === "Check PORT" ? "#b00020"
                                 : palette.windowText
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "scan"
                text: "Scan"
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
            Button {
                objectName: "enable_all"
                text: "Enable All"
                enabled: root.can_start
                onClicked: root.lazy_switch(text)
            }
            Button {
                objectName: "disable_all"
                text: "Disable All"
                enabled: root.can_start
                onClicked: root.lazy_switch(text)
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignRight
                visible: root.finishing
                text: "finishing: waiting for the running boards"
            }
            Item { Layout.fillWidth: !root.finishing }
            Button {
                objectName: "start"
                text: "Start"
                highlighted: true
                enabled: root.can_start
                onClicked: root.pg_start()
            }
        }
    }
}
