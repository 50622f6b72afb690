; The Windows installer: per user, no elevation, one page each way.
; makensis -DVERSION=... -DEXE=... -DSETUP_DLL=... -DICON=... -DOUTFILE=...
;          -DRUNTIME_URL=... -DHOME_URL=... zephlora.nsi

Unicode true
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma
; The same bytes from the same inputs.
SetDateSave off

!ifdef SIGN_FILE
!uninstfinalize 'bash "${SIGN_FILE}" "%1"'
!endif

!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh
!include WinMessages.nsh

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Zephlora"
!define MUTEX "Local\Zephlora.SingleInstance"
!define APP_ID "Zephlora.App"
; The WebView2 Runtime's client id, under which its updater records the version.
!define RUNTIME_CLIENT "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"

Name "Zephlora"
Caption "Zephlora"
UninstallCaption "Zephlora"
BrandingText " "
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\Zephlora"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow
AutoCloseWindow true

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "Zephlora"
VIAddVersionKey /LANG=0 "FileDescription" "Zephlora installer"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "Zephlora"
VIAddVersionKey /LANG=0 "LegalCopyright" "Zephlora"

Page instfiles
UninstPage custom un.ConfirmPage un.ConfirmLeave
UninstPage instfiles

Var RemoveData
Var RemoveDataBox

; Asks a running Zephlora to close (its window saves its placement on the
; way out), then waits for its single-instance lock to go. $0 is 1 when it
; is gone, 0 when the user gave up or, silent, after two minutes.
!macro CLOSE_RUNNING un
Function ${un}CloseRunning
  Push $1
  Push $2
  FindWindow $1 "webview" "Zephlora"
  ${If} $1 <> 0
    MessageBox MB_OKCANCEL|MB_ICONINFORMATION "Zephlora is open and will be closed." /SD IDOK IDOK close
    StrCpy $0 0
    Goto done
close:
    SendMessage $1 ${WM_CLOSE} 0 0 /TIMEOUT=5000
  ${EndIf}
  StrCpy $2 0
wait:
  System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${MUTEX}") p .r1'
  ${If} $1 = 0
    StrCpy $0 1
    Goto done
  ${EndIf}
  System::Call 'kernel32::CloseHandle(p r1)'
  ${If} $2 = 0
    DetailPrint "Waiting for Zephlora to close..."
  ${EndIf}
  IntOp $2 $2 + 1
  ${If} $2 >= 240
    StrCpy $0 0
    IfSilent done
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "Zephlora is still running. Close it, then try again." IDCANCEL done
    StrCpy $2 1
  ${EndIf}
  Sleep 500
  Goto wait
done:
  Pop $2
  Pop $1
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING ""
!insertmacro CLOSE_RUNNING "un."

Section
  SetShellVarContext current
  Call CloseRunning
  ${If} $0 = 0
    SetErrorLevel 5
    Quit
  ${EndIf}

  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=zephlora.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\Zephlora.lnk" "$INSTDIR\zephlora.exe" "" "$INSTDIR\zephlora.exe" 0
  InitPluginsDir
  File "/oname=$PLUGINSDIR\zp_setup.dll" "${SETUP_DLL}"
  System::Call '$PLUGINSDIR\zp_setup.dll::SetShortcutAppId(w "$SMPROGRAMS\Zephlora.lnk", w "${APP_ID}") i .r0 ?u'
  ${If} $0 <> 0
    DetailPrint "The Start menu shortcut has no application id (error $0)."
  ${EndIf}

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Zephlora"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "Zephlora"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\zephlora.exe,0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "URLInfoAbout" "${HOME_URL}"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  IntFmt $1 "0x%08X" $1
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $1

  ; Without the runtime the program can only offer the download; say so now,
  ; in the program's words.
  ReadRegStr $1 HKLM "SOFTWARE\WOW6432Node\Microsoft\EdgeUpdate\Clients\${RUNTIME_CLIENT}" "pv"
  ${If} $1 == ""
  ${OrIf} $1 == "0.0.0.0"
    ReadRegStr $1 HKLM "SOFTWARE\Microsoft\EdgeUpdate\Clients\${RUNTIME_CLIENT}" "pv"
  ${EndIf}
  ${If} $1 == ""
  ${OrIf} $1 == "0.0.0.0"
    ReadRegStr $1 HKCU "Software\Microsoft\EdgeUpdate\Clients\${RUNTIME_CLIENT}" "pv"
  ${EndIf}
  ${If} $1 == ""
  ${OrIf} $1 == "0.0.0.0"
    DetailPrint "The Microsoft Edge WebView2 Runtime is not installed."
    MessageBox MB_YESNO|MB_ICONEXCLAMATION "Zephlora needs the Microsoft Edge WebView2 Runtime, which is missing on this PC.$\n$\nIt's free from Microsoft and takes a minute to install. Open the download page now?" /SD IDNO IDNO runtime_done
    ; As the program opens it.
    System::Call 'shell32::ShellExecuteW(p 0, w "open", w "${RUNTIME_URL}", p 0, p 0, i 1)'
  ${EndIf}
runtime_done:
SectionEnd

Function un.ConfirmPage
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 24u "Zephlora will be removed from this PC. Your downloaded videos stay where they are."
  Pop $0
  ${NSD_CreateCheckbox} 0 36u 100% 12u "Also remove my Zephlora data (settings, download list, browser data)"
  Pop $RemoveDataBox
  nsDialogs::Show
FunctionEnd

Function un.ConfirmLeave
  ${NSD_GetState} $RemoveDataBox $RemoveData
FunctionEnd

Section "Uninstall"
  SetAutoClose true
  SetShellVarContext current
  Call un.CloseRunning
  ${If} $0 = 0
    SetErrorLevel 5
    Quit
  ${EndIf}

  Delete "$SMPROGRAMS\Zephlora.lnk"
  Delete "$INSTDIR\zephlora.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINST_KEY}"

  ; The program's data folder, where it chooses it: LOCALAPPDATA first.
  ${If} $RemoveData == ${BST_CHECKED}
    ReadEnvStr $1 LOCALAPPDATA
    ${If} $1 == ""
      StrCpy $1 "$LOCALAPPDATA"
    ${EndIf}
    RMDir /r "$1\Zephlora"
  ${EndIf}
SectionEnd
