; The launcher's Windows installer: a per-user installation (no administrator rights) in the
; user's own programs folder, a Start menu entry, and an uninstaller that removes the launcher
; and leaves the player's settings, sign-in and game where they are.
;
; Started over an installed launcher (the launcher's self-update hands its verified installer
; over and closes), it updates that installation without a question: it waits for the running
; launcher to close, removes the older version's files, installs these and starts the launcher
; again. "/S" installs and uninstalls silently (and starts nothing).
;
; scripts/windows_package.sh builds it:
;   makensis -DVERSION=1.2.3 -DSTAGE=DIR -DFILES=LIST.nsh -DOUTFILE=SETUP.exe [-DSIGN=CMD] ...

Unicode true
Target amd64-unicode
RequestExecutionLevel user
ManifestDPIAware true
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh

!define PRODUCT "Kestrane Launcher"
!define EXE "kestrane-launcher.exe"
!define UNINSTALLER "uninstall.exe"
!define HELD_LIBRARY "Qt6Core.dll"
!define SHORTCUT "$SMPROGRAMS\Kestrane Launcher.lnk"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KestraneLauncher"
!define PRODUCT_KEY "Software\Kestrane\Launcher"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Kestrane Launcher"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION_NUMERIC}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "CompanyName" "Kestrane"
VIAddVersionKey "FileDescription" "${PRODUCT} setup"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "LegalCopyright" "Kestrane"

!ifdef SIGN
; Both the installer and the uninstaller it carries are signed (Authenticode).
!finalize '${SIGN} "%1"'
!uninstfinalize '${SIGN} "%1"'
!endif

!define MUI_ABORTWARNING
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_TEXT "Start ${PRODUCT}"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var Upgrading     ; 1: an installed launcher is being replaced
Var StartAfter    ; 1: start the launcher once installed (an update without "/S")

; Waits until the launcher at $INSTDIR has closed: a running program and the libraries it has
; loaded cannot be replaced or removed. The launcher closes itself right after handing its
; update over, and before that moves its own running file aside (to "${EXE}.old") so that this
; one can be replaced: what shows that it still runs is the Qt library it holds loaded.
!macro WAIT_FOR_LAUNCHER un
Function ${un}WaitForLauncher
    StrCpy $R1 0
    ${Do}
        StrCpy $R2 0  ; 1: a file of the launcher's is still held
        ${ForEach} $R3 0 1 + 1
            ${If} $R3 == 0
                StrCpy $R4 "$INSTDIR\${EXE}"
            ${Else}
                StrCpy $R4 "$INSTDIR\${HELD_LIBRARY}"
            ${EndIf}
            ${If} ${FileExists} $R4
                ClearErrors
                FileOpen $R0 $R4 a
                ${If} ${Errors}
                    StrCpy $R2 1
                ${Else}
                    FileClose $R0
                ${EndIf}
            ${EndIf}
        ${Next}
        ${IfThen} $R2 == 0 ${|} ${Break} ${|}
        IntOp $R1 $R1 + 1
        ${If} $R1 >= 240
            MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
                "${PRODUCT} is still running. Close it, then choose Retry." \
                /SD IDCANCEL IDRETRY +2
            Abort "${PRODUCT} is still running."
            StrCpy $R1 0
        ${EndIf}
        Sleep 250
    ${Loop}
FunctionEnd
!macroend
!insertmacro WAIT_FOR_LAUNCHER ""
!insertmacro WAIT_FOR_LAUNCHER "un."

Function .onInit
    StrCpy $Upgrading 0
    StrCpy $StartAfter 0
    ReadRegStr $0 HKCU "${PRODUCT_KEY}" "InstallDir"
    ${If} $0 != ""
    ${AndIf} ${FileExists} "$0\${EXE}"
        StrCpy $INSTDIR $0
        StrCpy $Upgrading 1
        ${IfNot} ${Silent}
            StrCpy $StartAfter 1
            SetSilent silent
        ${EndIf}
    ${EndIf}
FunctionEnd

Section "Launcher"
    SetShellVarContext current
    Call WaitForLauncher
    ; An older version's uninstaller left the files that self-updates moved aside.
    Delete "$INSTDIR\${EXE}.old"
    Delete "$INSTDIR\${EXE}.*.old"
    ${If} $Upgrading == 1
    ${AndIf} ${FileExists} "$INSTDIR\${UNINSTALLER}"
        ; The older version's own uninstaller knows its files. Run in place ("_?=") it finishes
        ; before this goes on, and leaves itself behind for this installer to replace.
        ExecWait '"$INSTDIR\${UNINSTALLER}" /S _?=$INSTDIR'
        Delete "$INSTDIR\${UNINSTALLER}"
    ${EndIf}

    SetOutPath "$INSTDIR"
    File /r "${STAGE}\*.*"
    WriteUninstaller "$INSTDIR\${UNINSTALLER}"
    CreateShortCut "${SHORTCUT}" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0

    WriteRegStr HKCU "${PRODUCT_KEY}" "InstallDir" "$INSTDIR"
    WriteRegStr HKCU "${PRODUCT_KEY}" "Version" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Kestrane"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
    WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
    ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

    ${If} $StartAfter == 1
        Exec '"$INSTDIR\${EXE}"'
    ${EndIf}
SectionEnd

Section "Uninstall"
    SetShellVarContext current
    Call un.WaitForLauncher
    ; Only what this version installed: a folder the player chose may hold other things.
    !include "${FILES}"
    ; And the running files that self-updates moved aside, once they no longer run.
    Delete "$INSTDIR\${EXE}.old"
    Delete "$INSTDIR\${EXE}.*.old"
    Delete "$INSTDIR\${UNINSTALLER}"
    RMDir "$INSTDIR"
    Delete "${SHORTCUT}"
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
    DeleteRegKey HKCU "${PRODUCT_KEY}"
SectionEnd
