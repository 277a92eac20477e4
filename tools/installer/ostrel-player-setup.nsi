; The Windows installer of Ostrel Player, ostrel-player-setup.exe: the
; player, the sample detector, the data folder with its access lists, the
; kiosk files, the configuration and the two scheduled tasks. Built by the
; Linux build (target ostrel_installer) with
;
;   makensis -WX -V2 -DOSTREL_TEXTS=<generated .nsh> -DOSTREL_EXE=<ostrel-player.exe>
;            -DOSTREL_DETECTOR=<vision/detect.py> -DOSTREL_OUTFILE=<setup .exe> ostrel-player-setup.nsi
;
; Every command line it runs comes from the generated include, made by
; ostrel-installer-texts from the same functions the guardian uses: this
; script fills in the values, runs the lines and logs them, and never types
; a command of its own.
;
; Silent use (every option also works interactively, where a page asks):
;   ostrel-player-setup.exe /S /SERVER=https://signage.example.com /CODE=AB12-CD34
;       /KIOSKUSER=kiosk [/KIOSKDOMAIN=BOX] [/KIOSKSHELL] [/D=C:\Program Files\OstrelPlayer]
; Exit status: 0 installed; 1 installed, but a step or a tool failed (see
; install.log in the install folder); 2 refused before anything changed (the
; reason is in %TEMP%\ostrel-player-setup.log).

Target amd64-unicode
SetCompressor /SOLID lzma

!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include x64.nsh
!include nsDialogs.nsh

!include "${OSTREL_TEXTS}"

!define OSTREL_UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\OstrelPlayer"
; The longest text an NSIS variable holds: NSIS_MAX_STRLEN less the
; terminator. A longer command line would be cut without a word, so none is
; ever run.
!define /math OSTREL_MAX ${NSIS_MAX_STRLEN} - 1

Name "Ostrel Player"
OutFile "${OSTREL_OUTFILE}"
InstallDir "$PROGRAMFILES64\OstrelPlayer"
; A re-install goes where the last one went.
InstallDirRegKey HKLM "${OSTREL_UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show

Page directory
Page custom OstrelOptionsPage OstrelOptionsLeave
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Var OstrelLog        ; the open log file, "" when there is none
Var OstrelError      ; why the install is refused, "" when it is not
Var OstrelFailed     ; 1 once a step or a tool failed
Var OstrelOptServer
Var OstrelOptCode
Var OstrelOptUser
Var OstrelOptDomain
Var OstrelOptShell   ; 1: write kiosk-shell.json
Var OstrelDomain     ; the kiosk account's domain: /KIOSKDOMAIN or the computer's name
Var OstrelControlChars
Var OstrelPurge      ; uninstaller: 1 with /PURGE
; The command line being built, and the true lengths of it and of its
; argument being built (they go on counting past what a variable holds).
Var OstrelCmd
Var OstrelCmdLength
Var OstrelArg
Var OstrelArgLength
Var OstrelDialog
Var OstrelFieldServer
Var OstrelFieldCode
Var OstrelFieldUser
Var OstrelFieldDomain
Var OstrelFieldShell

; ---------------------------------------------------------------------------
; Functions of both the installer and the uninstaller.

!macro OSTREL_SHARED_FUNCTIONS UN

; Push a file handle, push a text: writes the text in UTF-8.
Function ${UN}OstrelWriteUtf8
  Exch $R0
  Exch
  Exch $R1
  Push $R2
  Push $R3
  System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w R0, i -1, p 0, i 0, p 0, p 0) i .R2'
  ${If} $R2 > 1
    System::Alloc $R2
    Pop $R3
    System::Call 'kernel32::WideCharToMultiByte(i 65001, i 0, w R0, i -1, p R3, i R2, p 0, p 0) i .R2'
    IntOp $R2 $R2 - 1
    System::Call 'kernel32::WriteFile(p R1, p R3, i R2, *i 0, p 0) i'
    System::Free $R3
  ${EndIf}
  Pop $R3
  Pop $R2
  Pop $R1
  Pop $R0
FunctionEnd

; Push a text: appends it to the log, when one is open.
Function ${UN}OstrelLogText
  Exch $R0
  ${If} $OstrelLog != ""
    Push $OstrelLog
    Push $R0
    Call ${UN}OstrelWriteUtf8
  ${EndIf}
  Pop $R0
FunctionEnd

; Push a line: shows it and appends it to the log.
Function ${UN}OstrelLogLine
  Exch $R0
  DetailPrint $R0
  Push $R0
  Call ${UN}OstrelLogText
  Push "$\r$\n"
  Call ${UN}OstrelLogText
  Pop $R0
FunctionEnd

; Push a command line: logs it, runs it without a window, logs how it
; ended ("exit: " and its exit code, or "error" when it could not start).
; A failed tool marks the install as failed but never stops it.
Function ${UN}OstrelRun
  Exch $R0
  Push $R1
  DetailPrint "run: $R0"
  Push "run: "
  Call ${UN}OstrelLogText
  Push $R0
  Call ${UN}OstrelLogText
  Push "$\r$\n"
  Call ${UN}OstrelLogText
  nsExec::Exec $R0
  Pop $R1
  ${If} $R1 != 0
    StrCpy $OstrelFailed 1
  ${EndIf}
  Push "exit: $R1"
  Call ${UN}OstrelLogLine
  Pop $R1
  Pop $R0
FunctionEnd

; Push a text, push a set of characters: pushes 1 when the text holds any of
; them, otherwise "". Letter case counts.
Function ${UN}OstrelHasAnyOf
  Exch $R1
  Exch
  Exch $R0
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  StrCpy $R2 0
  char:
    StrCpy $R3 $R0 1 $R2
    StrCmp $R3 "" none
    StrCpy $R4 0
    set:
      StrCpy $R5 $R1 1 $R4
      StrCmp $R5 "" next
      StrCmpS $R5 $R3 found
      IntOp $R4 $R4 + 1
      Goto set
    next:
    IntOp $R2 $R2 + 1
    Goto char
  found:
    StrCpy $R0 1
    Goto end
  none:
    StrCpy $R0 ""
  end:
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Exch $R0
  Exch
  Pop $R1
FunctionEnd

; The Windows folder as the guardian finds it (SystemRoot, C:\Windows when
; that is empty), without a trailing backslash, into $OstrelSysRoot.
Function ${UN}OstrelReadSystemRoot
  ReadEnvStr $OstrelSysRoot SystemRoot
  ${If} $OstrelSysRoot == ""
    StrCpy $OstrelSysRoot "C:\Windows"
  ${EndIf}
  StrCpy $R9 $OstrelSysRoot 1 -1
  ${If} $R9 == "\"
    StrCpy $OstrelSysRoot $OstrelSysRoot -1
  ${EndIf}
FunctionEnd

; Building a command line from the generated macros: pieces make an
; argument, arguments a line. Nothing is ever cut: what would not fit is
; counted, and OstrelCmdEnd refuses the install over it.
Function ${UN}OstrelCmdBegin
  StrCpy $OstrelCmd ""
  StrCpy $OstrelCmdLength 0
  StrCpy $OstrelArg ""
  StrCpy $OstrelArgLength 0
FunctionEnd

; Push a text: appends it to the argument.
Function ${UN}OstrelCmdPiece
  Exch $R0
  Push $R1
  StrLen $R1 $R0
  IntOp $OstrelArgLength $OstrelArgLength + $R1
  ${If} $OstrelArgLength <= ${OSTREL_MAX}
    StrCpy $OstrelArg "$OstrelArg$R0"
  ${EndIf}
  Pop $R1
  Pop $R0
FunctionEnd

; Ends the argument as it is.
Function ${UN}OstrelCmdArg
  Push $R0
  IntOp $R0 $OstrelCmdLength + $OstrelArgLength
  ${If} $OstrelCmdLength > 0
    IntOp $R0 $R0 + 1
  ${EndIf}
  ${If} $R0 <= ${OSTREL_MAX}
    ${If} $OstrelCmdLength > 0
      StrCpy $OstrelCmd "$OstrelCmd $OstrelArg"
    ${Else}
      StrCpy $OstrelCmd $OstrelArg
    ${EndIf}
  ${EndIf}
  StrCpy $OstrelCmdLength $R0
  StrCpy $OstrelArg ""
  StrCpy $OstrelArgLength 0
  Pop $R0
FunctionEnd

; Ends the argument, in double quotes when a value brought a blank into it.
Function ${UN}OstrelCmdArgQuoteIfBlank
  Push $R0
  Push $OstrelArg
  Push " $\t"
  Call ${UN}OstrelHasAnyOf
  Pop $R0
  ${If} $R0 == 1
  ${OrIf} $OstrelArgLength == 0
    StrCpy $OstrelArg "$\"$OstrelArg$\""
    IntOp $OstrelArgLength $OstrelArgLength + 2
  ${EndIf}
  Pop $R0
  Call ${UN}OstrelCmdArg
FunctionEnd

; Push the command's name: refuses the install when its line is too long.
Function ${UN}OstrelCmdEnd
  Exch $R0
  ${If} $OstrelCmdLength > ${OSTREL_MAX}
  ${AndIf} $OstrelError == ""
    StrCpy $OstrelError "The command line $R0 would be $OstrelCmdLength characters long, more than the ${OSTREL_MAX} the installer can run: choose a shorter install folder, kiosk account or domain."
  ${EndIf}
  Pop $R0
FunctionEnd

!macroend

!insertmacro OSTREL_SHARED_FUNCTIONS ""
!insertmacro OSTREL_SHARED_FUNCTIONS "un."

; ---------------------------------------------------------------------------
; The installer.

; Push a text: pushes it with every single quote that PowerShell knows
; (', and U+2018 to U+201B) doubled, for a single-quoted string.
Function OstrelPsEscape
  Exch $R0
  ${WordReplaceS} $R0 "'" "''" "+" $R0
  ${WordReplaceS} $R0 "${U+2018}" "${U+2018}${U+2018}" "+" $R0
  ${WordReplaceS} $R0 "${U+2019}" "${U+2019}${U+2019}" "+" $R0
  ${WordReplaceS} $R0 "${U+201A}" "${U+201A}${U+201A}" "+" $R0
  ${WordReplaceS} $R0 "${U+201B}" "${U+201B}${U+201B}" "+" $R0
  Exch $R0
FunctionEnd

; Push a text: pushes it as a JSON string, in double quotes.
Function OstrelJsonString
  Exch $R0
  ${WordReplaceS} $R0 "\" "\\" "+" $R0
  ${WordReplaceS} $R0 '"' '\"' "+" $R0
  StrCpy $R0 '"$R0"'
  Exch $R0
FunctionEnd

; Push a text: pushes it with a to z made upper case, and nothing else
; changed (the player upper-cases an installation code the same way).
Function OstrelAsciiUpper
  Exch $R0
  Push $R1
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  StrCpy $R1 ""
  StrCpy $R2 0
  char:
    StrCpy $R3 $R0 1 $R2
    StrCmp $R3 "" done
    StrCpy $R4 0
    find:
      StrCpy $R5 "abcdefghijklmnopqrstuvwxyz" 1 $R4
      StrCmp $R5 "" append
      StrCmpS $R5 $R3 0 +3
      StrCpy $R3 "ABCDEFGHIJKLMNOPQRSTUVWXYZ" 1 $R4
      Goto append
      IntOp $R4 $R4 + 1
      Goto find
    append:
    StrCpy $R1 "$R1$R3"
    IntOp $R2 $R2 + 1
    Goto char
  done:
  StrCpy $R0 $R1
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd

; Push a path, push a text: writes the file in UTF-8 and pushes 1, or ""
; when it cannot be written.
Function OstrelWriteFile
  Exch $R1
  Exch
  Exch $R0
  Push $R2
  ClearErrors
  FileOpen $R2 $R0 w
  ${If} ${Errors}
    StrCpy $R0 ""
  ${Else}
    Push $R2
    Push $R1
    Call OstrelWriteUtf8
    FileClose $R2
    StrCpy $R0 1
  ${EndIf}
  Pop $R2
  Exch $R0
  Exch
  Pop $R1
FunctionEnd

; Push a line: logs it as a failure.
Function OstrelFail
  Exch $R0
  StrCpy $OstrelFailed 1
  Push "error: $R0"
  Call OstrelLogLine
  Pop $R0
FunctionEnd

; Pushes 1 when $R0 holds a control character or one of the characters in
; $R1, otherwise "".
!macro OSTREL_HAS_BAD_CHAR
  Push $R0
  Push "$OstrelControlChars$R1"
  Call OstrelHasAnyOf
!macroend

; Reads the options from the command line, split the way Windows splits it
; (CommandLineToArgvW): an address keeps its slashes, and a value in double
; quotes keeps its blanks. /D= is NSIS's own and comes last.
Function OstrelParseOptions
  StrCpy $0 $CMDLINE
  System::Call 'shell32::CommandLineToArgvW(w r0, *i .r2) p .r1'
  ${If} $1 == 0
    StrCpy $OstrelError "The command line cannot be read."
    Return
  ${EndIf}
  StrCpy $3 1
  ${DoWhile} $3 < $2
    IntOp $4 $3 * ${NSIS_PTR_SIZE}
    IntPtrOp $4 $1 + $4
    System::Call '*$4(p .r5)'
    System::Call 'kernel32::lstrlenW(p r5) i .r6'
    ${If} $6 > 512
      StrCpy $OstrelError "An option is longer than 512 characters."
      ${Break}
    ${EndIf}
    System::Call 'kernel32::lstrcpynW(w .r7, p r5, i ${NSIS_MAX_STRLEN}) p'
    StrCpy $8 $7 3
    ${If} $8 == "/D="
      ${Break}
    ${EndIf}
    StrCpy $8 $7 8
    StrCpy $9 $7 6
    ${If} $7 == "/S"
    ${OrIf} $7 == "/NCRC"
      ; NSIS's own
    ${ElseIf} $7 == "/KIOSKSHELL"
      StrCpy $OstrelOptShell 1
    ${ElseIf} $8 == "/SERVER="
      StrCpy $OstrelOptServer $7 "" 8
      ${If} $OstrelOptServer == ""
        StrCpy $OstrelError "/SERVER= needs the address of the management service."
      ${EndIf}
    ${ElseIf} $9 == "/CODE="
      StrCpy $OstrelOptCode $7 "" 6
      ${If} $OstrelOptCode == ""
        StrCpy $OstrelError "/CODE= needs an installation code."
      ${EndIf}
    ${Else}
      StrCpy $8 $7 11
      StrCpy $9 $7 13
      ${If} $8 == "/KIOSKUSER="
        StrCpy $OstrelOptUser $7 "" 11
      ${ElseIf} $9 == "/KIOSKDOMAIN="
        StrCpy $OstrelOptDomain $7 "" 13
      ${Else}
        StrCpy $OstrelError "Unknown option $7 (the options are /SERVER=, /CODE=, /KIOSKUSER=, /KIOSKDOMAIN=, /KIOSKSHELL, /S and /D=)."
        ${Break}
      ${EndIf}
    ${EndIf}
    IntOp $3 $3 + 1
  ${Loop}
  System::Call 'kernel32::LocalFree(p r1)'
FunctionEnd

; Checks the options and the folders, fills in the values and builds every
; command line, without changing anything. $OstrelError says why the
; install cannot go on, or is "".
Function OstrelPrepare
  StrCpy $OstrelError ""
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    StrCpy $OstrelError "The installer must run as an administrator."
    Return
  ${EndIf}

  ${If} $OstrelOptServer != ""
    StrCpy $0 $OstrelOptServer 7
    StrCpy $1 $OstrelOptServer 8
    StrLen $2 $OstrelOptServer
    StrCpy $R0 $OstrelOptServer
    StrCpy $R1 "$\"\ "
    !insertmacro OSTREL_HAS_BAD_CHAR
    Pop $3
    ${If} $0 != "http://"
    ${AndIf} $1 != "https://"
      StrCpy $OstrelError "/SERVER= must start with http:// or https:// (got $OstrelOptServer)."
      Return
    ${EndIf}
    ${If} $2 < 9
    ${OrIf} $2 > 400
    ${OrIf} $3 == 1
      StrCpy $OstrelError "/SERVER= must be an http:// or https:// address of at most 400 characters, without blanks, double quotes, backslashes or control characters."
      Return
    ${EndIf}
  ${EndIf}

  ${If} $OstrelOptCode != ""
    StrLen $2 $OstrelOptCode
    StrCpy $R0 $OstrelOptCode
    StrCpy $R1 "$\"\ "
    !insertmacro OSTREL_HAS_BAD_CHAR
    Pop $3
    ${If} $2 > 100
    ${OrIf} $3 == 1
      StrCpy $OstrelError "/CODE= must be at most 100 characters, without blanks, double quotes, backslashes or control characters."
      Return
    ${EndIf}
    Push $OstrelOptCode
    Call OstrelAsciiUpper
    Pop $OstrelOptCode
  ${EndIf}

  ; The kiosk account, by the rules the guardian reads it with.
  ${If} $OstrelOptUser == ""
    StrCpy $OstrelError "/KIOSKUSER=<name> is required: the Windows account the screen logs on as."
    Return
  ${EndIf}
  StrLen $2 $OstrelOptUser
  StrCpy $0 $OstrelOptUser 1
  StrCpy $1 $OstrelOptUser 1 -1
  StrCpy $R0 $OstrelOptUser
  StrCpy $R1 "$\"/\[]:;|=,+*?<>@"
  !insertmacro OSTREL_HAS_BAD_CHAR
  Pop $3
  ${If} $2 > 20
  ${OrIf} $3 == 1
  ${OrIf} $0 == "-"
  ${OrIf} $0 == "/"
  ${OrIf} $0 == " "
  ${OrIf} $1 == " "
    StrCpy $OstrelError "/KIOSKUSER= is not a Windows account name: 1 to 20 characters, none of $\" / \ [ ] : ; | = , + * ? < > @ or a control character, not starting with - or /, no blank at either end."
    Return
  ${EndIf}

  StrCpy $OstrelDomain $OstrelOptDomain
  ${If} $OstrelDomain == ""
    ReadEnvStr $OstrelDomain COMPUTERNAME
  ${EndIf}
  StrLen $2 $OstrelDomain
  StrCpy $0 $OstrelDomain 1
  Push $OstrelDomain
  Push "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_."
  Call OstrelOnlyOf
  Pop $3
  ${If} $2 < 1
  ${OrIf} $2 > 255
  ${OrIf} $3 != 1
  ${OrIf} $0 == "-"
  ${OrIf} $0 == "_"
  ${OrIf} $0 == "."
    ${If} $OstrelOptDomain == ""
      StrCpy $OstrelError "This computer's name ($OstrelDomain) cannot serve as the kiosk account's domain: give /KIOSKDOMAIN=."
    ${Else}
      StrCpy $OstrelError "/KIOSKDOMAIN= is not a computer or domain name: 1 to 255 letters, digits, - _ and ., starting with a letter or digit."
    ${EndIf}
    Return
  ${EndIf}

  ; The folders. None may hold a double quote or a control character, and
  ; none may be long enough to crowd the command lines.
  Call OstrelReadSystemRoot
  StrCpy $OstrelInstDir $INSTDIR
  StrCpy $OstrelDataDir "$APPDATA\OstrelPlayer"
  ${ForEach} $4 0 2 + 1
    ${If} $4 == 0
      StrCpy $R0 $OstrelInstDir
    ${ElseIf} $4 == 1
      StrCpy $R0 $OstrelDataDir
    ${Else}
      StrCpy $R0 $OstrelSysRoot
    ${EndIf}
    StrLen $2 $R0
    StrCpy $1 $R0 1 -1
    StrCpy $R1 "$\""
    !insertmacro OSTREL_HAS_BAD_CHAR
    Pop $3
    ${If} $2 < 3
    ${OrIf} $2 > 200
    ${OrIf} $3 == 1
    ${OrIf} $1 == "\"
      StrCpy $OstrelError "The folder $R0 cannot be used: it must be 3 to 200 characters, without double quotes or control characters."
      Return
    ${EndIf}
  ${Next}

  StrCpy $OstrelAccount "$OstrelDomain\$OstrelOptUser"
  Push $OstrelInstDir
  Call OstrelPsEscape
  Pop $OstrelInstDirPs
  Push $OstrelDataDir
  Call OstrelPsEscape
  Pop $OstrelDataDirPs
  Push $OstrelAccount
  Call OstrelPsEscape
  Pop $OstrelAccountPs
  !insertmacro OSTREL_BUILD_INSTALL_COMMANDS
FunctionEnd

; Push a text, push a set of characters: pushes 1 when every character of
; the text is one of them, otherwise "". Letter case counts.
Function OstrelOnlyOf
  Exch $R1
  Exch
  Exch $R0
  Push $R2
  Push $R3
  Push $R4
  Push $R5
  StrCpy $R2 0
  char:
    StrCpy $R3 $R0 1 $R2
    StrCmp $R3 "" all
    StrCpy $R4 0
    set:
      StrCpy $R5 $R1 1 $R4
      StrCmp $R5 "" other
      StrCmpS $R5 $R3 next
      IntOp $R4 $R4 + 1
      Goto set
    next:
    IntOp $R2 $R2 + 1
    Goto char
  other:
    StrCpy $R0 ""
    Goto end
  all:
    StrCpy $R0 1
  end:
  Pop $R5
  Pop $R4
  Pop $R3
  Pop $R2
  Exch $R0
  Exch
  Pop $R1
FunctionEnd

; Ends a refused install: the reason goes to %TEMP%\ostrel-player-setup.log
; (and on screen when there is one), the exit status is 2, and nothing was
; changed.
Function OstrelRefuse
  ClearErrors
  FileOpen $0 "$TEMP\ostrel-player-setup.log" a
  ${IfNot} ${Errors}
    FileSeek $0 0 END
    Push $0
    Push "refused: $OstrelError$\r$\n"
    Call OstrelWriteUtf8
    FileClose $0
  ${EndIf}
  ${IfNot} ${Silent}
    MessageBox MB_ICONSTOP|MB_OK "$OstrelError"
  ${EndIf}
  SetErrorLevel 2
  Quit
FunctionEnd

Function .onInit
  SetShellVarContext all
  SetRegView 64
  ; Every control character (C0, DEL and C1), refused in every value.
  StrCpy $OstrelControlChars ""
  StrCpy $0 1
  ${Do}
    IntFmt $1 "%c" $0
    StrCpy $OstrelControlChars "$OstrelControlChars$1"
    IntOp $0 $0 + 1
    ${If} $0 == 32
      StrCpy $0 127
    ${EndIf}
  ${LoopUntil} $0 > 159
  StrCpy $OstrelError ""
  Call OstrelParseOptions
  ${If} $OstrelError != ""
    Call OstrelRefuse
  ${EndIf}
  ${If} ${Silent}
    Call OstrelPrepare
    ${If} $OstrelError != ""
      Call OstrelRefuse
    ${EndIf}
  ${EndIf}
FunctionEnd

Function OstrelOptionsPage
  nsDialogs::Create 1018
  Pop $OstrelDialog
  ${If} $OstrelDialog == error
    Abort
  ${EndIf}
  ${NSD_CreateLabel} 0 0 100% 10u "Management service address (http:// or https://; empty: the player's default):"
  Pop $0
  ${NSD_CreateText} 0 11u 100% 12u "$OstrelOptServer"
  Pop $OstrelFieldServer
  ${NSD_CreateLabel} 0 28u 100% 10u "Installation code (optional: the screen pairs without anyone reading a code):"
  Pop $0
  ${NSD_CreateText} 0 39u 100% 12u "$OstrelOptCode"
  Pop $OstrelFieldCode
  ${NSD_CreateLabel} 0 56u 100% 10u "Kiosk account, the Windows account the screen logs on as (required):"
  Pop $0
  ${NSD_CreateText} 0 67u 100% 12u "$OstrelOptUser"
  Pop $OstrelFieldUser
  ${NSD_CreateLabel} 0 84u 100% 10u "Its domain (empty: this computer):"
  Pop $0
  ${NSD_CreateText} 0 95u 100% 12u "$OstrelOptDomain"
  Pop $OstrelFieldDomain
  ${NSD_CreateCheckbox} 0 112u 100% 12u "Lock the desktop around the player (kiosk shell)"
  Pop $OstrelFieldShell
  ${If} $OstrelOptShell == 1
    ${NSD_Check} $OstrelFieldShell
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function OstrelOptionsLeave
  ${NSD_GetText} $OstrelFieldServer $OstrelOptServer
  ${NSD_GetText} $OstrelFieldCode $OstrelOptCode
  ${NSD_GetText} $OstrelFieldUser $OstrelOptUser
  ${NSD_GetText} $OstrelFieldDomain $OstrelOptDomain
  ${NSD_GetState} $OstrelFieldShell $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $OstrelOptShell 1
  ${Else}
    StrCpy $OstrelOptShell ""
  ${EndIf}
  Call OstrelPrepare
  ${If} $OstrelError != ""
    MessageBox MB_ICONEXCLAMATION|MB_OK "$OstrelError"
    Abort
  ${EndIf}
FunctionEnd

; Push the name of a kiosk file in the data folder, push its content: the
; file is written and protected inside the locked work folder (by the two
; commands that follow it in the log), then moved into place with its
; protection, so that the kiosk account never finds it unprotected.
!macro OSTREL_KIOSK_FILE NAME CONTENT OWNER_CMD ACL_CMD
  Push "$OstrelDataDir\guardian-work\${NAME}.new"
  Push `${CONTENT}`
  Call OstrelWriteFile
  Pop $0
  ${If} $0 != 1
    Push "could not write $OstrelDataDir\guardian-work\${NAME}.new"
    Call OstrelFail
  ${Else}
    Push ${OWNER_CMD}
    Call OstrelRun
    Push ${ACL_CMD}
    Call OstrelRun
    Delete "$OstrelDataDir\${NAME}"
    ClearErrors
    Rename "$OstrelDataDir\guardian-work\${NAME}.new" "$OstrelDataDir\${NAME}"
    ${If} ${Errors}
      Push "could not move ${NAME} into $OstrelDataDir"
      Call OstrelFail
    ${EndIf}
  ${EndIf}
!macroend

Section "Ostrel Player"
  SetShellVarContext all
  SetRegView 64
  ; The command lines name System32, which must mean the 64-bit tools.
  ${DisableX64FSRedirection}
  StrCpy $OstrelFailed ""
  StrCpy $OstrelLog ""
  ; Checked again here: an interactive install checked on its options page,
  ; before the install folder could still change.
  Call OstrelPrepare
  ${If} $OstrelError != ""
    Call OstrelRefuse
  ${EndIf}

  ClearErrors
  CreateDirectory $INSTDIR
  FileOpen $OstrelLog "$INSTDIR\install.log" a
  ${If} ${Errors}
    StrCpy $OstrelLog ""
    StrCpy $OstrelFailed 1
    DetailPrint "error: cannot write $INSTDIR\install.log"
  ${Else}
    FileSeek $OstrelLog 0 END
  ${EndIf}
  Push "install ${OSTREL_VERSION} into $INSTDIR for the kiosk account $OstrelAccount"
  Call OstrelLogLine

  ; The program, its detector and the uninstaller.
  SetOutPath $INSTDIR
  ClearErrors
  File /nonfatal "/oname=ostrel-player.exe" "${OSTREL_EXE}"
  ${If} ${Errors}
    Push "could not write $INSTDIR\ostrel-player.exe (is the player running? end it with schtasks /end /tn ${OSTREL_PLAYER_TASK} and install again)"
    Call OstrelFail
  ${EndIf}
  SetOutPath "$INSTDIR\vision"
  ClearErrors
  File /nonfatal "/oname=detect.py" "${OSTREL_DETECTOR}"
  ${If} ${Errors}
    Push "could not write $INSTDIR\vision\detect.py"
    Call OstrelFail
  ${EndIf}
  SetOutPath $INSTDIR
  ClearErrors
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteRegStr HKLM "${OSTREL_UNINSTALL_KEY}" "DisplayName" "Ostrel Player"
  WriteRegStr HKLM "${OSTREL_UNINSTALL_KEY}" "DisplayVersion" "${OSTREL_VERSION}"
  WriteRegStr HKLM "${OSTREL_UNINSTALL_KEY}" "Publisher" "Ostrel"
  WriteRegStr HKLM "${OSTREL_UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\ostrel-player.exe"
  WriteRegStr HKLM "${OSTREL_UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${OSTREL_UNINSTALL_KEY}" "UninstallString" "$\"$INSTDIR\uninstall.exe$\""
  WriteRegStr HKLM "${OSTREL_UNINSTALL_KEY}" "QuietUninstallString" "$\"$INSTDIR\uninstall.exe$\" /S"
  WriteRegDWORD HKLM "${OSTREL_UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${OSTREL_UNINSTALL_KEY}" "NoRepair" 1
  ${If} ${Errors}
    Push "could not write the uninstaller or its entry under HKLM\${OSTREL_UNINSTALL_KEY}"
    Call OstrelFail
  ${EndIf}

  ; The data folder and its access lists: the install folder for SYSTEM and
  ; the Administrators; the data folder also for the kiosk account; the
  ; work folder locked as the guardian locks it.
  CreateDirectory "$OstrelDataDir\staging"
  CreateDirectory "$OstrelDataDir\guardian-work"
  Push $OstrelCmd_INSTALL_DIR_ACL
  Call OstrelRun
  Push $OstrelCmd_DATA_DIR_OWNER
  Call OstrelRun
  Push $OstrelCmd_DATA_DIR_ACL
  Call OstrelRun
  Push $OstrelCmd_WORK_OWNER
  Call OstrelRun
  Push $OstrelCmd_WORK_LOCK
  Call OstrelRun

  ; The kiosk files.
  Push $OstrelOptUser
  Call OstrelJsonString
  Pop $1
  StrCpy $2 "{$\"kioskUser$\": $1"
  ${If} $OstrelOptDomain != ""
    Push $OstrelOptDomain
    Call OstrelJsonString
    Pop $1
    StrCpy $2 "$2, $\"domain$\": $1"
  ${EndIf}
  StrCpy $2 "$2}"
  !insertmacro OSTREL_KIOSK_FILE guardian-kiosk.json $2 $OstrelCmd_KIOSK_INFO_OWNER $OstrelCmd_KIOSK_INFO_ACL
  ${If} $OstrelOptShell == 1
    !insertmacro OSTREL_KIOSK_FILE kiosk-shell.json "{}" $OstrelCmd_KIOSK_SHELL_OWNER $OstrelCmd_KIOSK_SHELL_ACL
  ${ElseIf} ${FileExists} "$OstrelDataDir\kiosk-shell.json"
    Delete "$OstrelDataDir\kiosk-shell.json"
    Push "note: removed kiosk-shell.json (no /KIOSKSHELL): the desktop is no longer locked around the player"
    Call OstrelLogLine
  ${EndIf}

  ; The configuration, only on a machine that has none: a re-install keeps
  ; the device's identity and token.
  ${If} ${FileExists} "$OstrelDataDir\config.json"
    ${If} $OstrelOptServer != ""
    ${OrIf} $OstrelOptCode != ""
      Push "note: $OstrelDataDir\config.json exists and is kept as it is (the device keeps its identity and token): /SERVER and /CODE were not applied"
      Call OstrelLogLine
    ${EndIf}
  ${Else}
    StrCpy $2 ""
    ${If} $OstrelOptServer != ""
      Push $OstrelOptServer
      Call OstrelJsonString
      Pop $1
      StrCpy $2 "$\"apiBaseUrl$\": $1"
    ${EndIf}
    ${If} $OstrelOptCode != ""
      Push $OstrelOptCode
      Call OstrelJsonString
      Pop $1
      ${If} $2 != ""
        StrCpy $2 "$2, "
      ${EndIf}
      StrCpy $2 "$2$\"installationCode$\": $1"
    ${EndIf}
    ; A whole file or none: written under another name, then renamed. The
    ; kiosk account may write the data folder, so that name is a fresh one
    ; that Windows creates for this install (never a file someone left).
    GetTempFileName $3 "$OstrelDataDir"
    ${If} $3 == ""
      SetErrors
      StrCpy $0 ""
    ${Else}
      Push $3
      Push "{$2}"
      Call OstrelWriteFile
      Pop $0
    ${EndIf}
    ClearErrors
    ${If} $0 == 1
      Rename "$3" "$OstrelDataDir\config.json"
    ${Else}
      SetErrors
    ${EndIf}
    ${If} ${Errors}
      ${If} $3 != ""
        Delete "$3"
      ${EndIf}
      Push "could not write $OstrelDataDir\config.json"
      Call OstrelFail
    ${EndIf}
  ${EndIf}

  ; The player at the kiosk account's logon, the guardian as SYSTEM.
  Push $OstrelCmd_PLAYER_TASK
  Call OstrelRun
  Push $OstrelCmd_GUARDIAN_TASK
  Call OstrelRun
  ${EnableX64FSRedirection}

  ${If} $OstrelFailed == 1
    Push "install finished with errors (see above)"
    Call OstrelLogLine
    SetErrorLevel 1
  ${Else}
    Push "install complete"
    Call OstrelLogLine
  ${EndIf}
  ${If} $OstrelLog != ""
    FileClose $OstrelLog
    StrCpy $OstrelLog ""
  ${EndIf}
SectionEnd

; ---------------------------------------------------------------------------
; The uninstaller: removes both tasks, the program files, the uninstall
; entry and the install folder; the data folder stays unless /PURGE.

Function un.onInit
  SetShellVarContext all
  SetRegView 64
  StrCpy $OstrelPurge ""
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    StrCpy $OstrelPurge 1
  ${EndIf}
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64
  ${DisableX64FSRedirection}
  StrCpy $OstrelFailed ""
  StrCpy $OstrelError ""
  StrCpy $OstrelDataDir "$APPDATA\OstrelPlayer"
  ; The log stays in the data folder, or in %TEMP% when that goes too.
  ${If} $OstrelPurge == 1
  ${OrIfNot} ${FileExists} "$OstrelDataDir\*.*"
    StrCpy $0 "$TEMP\ostrel-player-uninstall.log"
  ${Else}
    StrCpy $0 "$OstrelDataDir\uninstall.log"
  ${EndIf}
  ClearErrors
  FileOpen $OstrelLog $0 a
  ${If} ${Errors}
    StrCpy $OstrelLog ""
  ${Else}
    FileSeek $OstrelLog 0 END
  ${EndIf}
  Push "uninstall ${OSTREL_VERSION} from $INSTDIR"
  Call un.OstrelLogLine

  Call un.OstrelReadSystemRoot
  !insertmacro OSTREL_BUILD_UNINSTALL_COMMANDS
  ${If} $OstrelError == ""
    Push $OstrelCmd_DELETE_PLAYER_TASK
    Call un.OstrelRun
    Push $OstrelCmd_DELETE_GUARDIAN_TASK
    Call un.OstrelRun
  ${Else}
    Push "error: $OstrelError"
    Call un.OstrelLogLine
  ${EndIf}
  ${EnableX64FSRedirection}

  ; What an update leaves beside the program goes with it. A program still
  ; running goes at the next restart.
  Delete /REBOOTOK "$INSTDIR\ostrel-player.exe"
  Delete /REBOOTOK "$INSTDIR\ostrel-player.exe.old"
  Delete /REBOOTOK "$INSTDIR\ostrel-player.exe.new"
  Delete "$INSTDIR\vision\detect.py"
  RMDir "$INSTDIR\vision"
  Delete "$INSTDIR\install.log"
  Delete "$INSTDIR\uninstall.exe"
  RMDir /REBOOTOK "$INSTDIR"
  DeleteRegKey HKLM "${OSTREL_UNINSTALL_KEY}"
  ${If} ${FileExists} "$INSTDIR\*.*"
    Push "note: $INSTDIR is kept: it holds files the installer did not put there"
    Call un.OstrelLogLine
  ${EndIf}

  ${If} $OstrelPurge == 1
    RMDir /r "$OstrelDataDir"
    Push "removed the data folder $OstrelDataDir"
  ${Else}
    Push "kept the data folder $OstrelDataDir (uninstall with /PURGE to remove it)"
  ${EndIf}
  Call un.OstrelLogLine
  Push "uninstall complete"
  Call un.OstrelLogLine
  ${If} $OstrelLog != ""
    FileClose $OstrelLog
    StrCpy $OstrelLog ""
  ${EndIf}
  ${If} $OstrelFailed == 1
    SetErrorLevel 1
  ${EndIf}
SectionEnd
