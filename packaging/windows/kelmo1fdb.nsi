; The setup program for Windows: installs the program, the tool and the help for the current user,
; without administrator rights, under %LOCALAPPDATA%\Programs\Kelmo1Fdb, with shortcuts in the
; Start menu and an entry in "Programs and Features" whose uninstaller removes what was installed
; and keeps the operator's settings and data (%LOCALAPPDATA%\Tolvern Technology\Kelmo1Fdb).
; Russian pages; /S installs and uninstalls without a question.
;
; /JOB=NAME registers the job %LOCALAPPDATA%\Tolvern Technology\Kelmo1Fdb\jobs\NAME.conf as a
; scheduled task of the current user ("Kelmo1Fdb\NAME" in the task scheduler: kelmo1fdb-cli
; run-job NAME), daily at /JOBTIME=HH:MM (02:00 unless given) or every /JOBHOURS=N hours; the
; uninstaller removes every task the setup registered.
;
; Neither the setup nor the uninstaller touches a file while the program runs: both look for the
; mark the running program holds and for an installed file that cannot be written, and ask to
; close the program (Повторить / Отмена); silent, they end at once with status 3 and change
; nothing. Every step is checked: a file that could not be written or removed is named, and the
; work ends as not done (status 2), never as done.
;
; makensis -DVERSION=1.2.3.4 -DPROGRAM=kelmo1fdb.exe -DTOOL=kelmo1fdb-cli.exe -DHELP=kelmo1Fdb.htm
;          -DICON=kelmo1fdb.ico -DOUTFILE=kelmo1fdb-1.2.3.4-setup.exe kelmo1fdb.nsi
; (scripts/windows does this).

; A 64-bit setup program for a 64-bit program (it also runs where only 64-bit programs can).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WordFunc.nsh"

!define PRODUCT "Kelmo 1Ф"
!define PUBLISHER "Tolvern Technology"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kelmo1Fdb"
; The named mutex the program holds while it runs, one per user session (src/ui/main.cpp).
!define RUNNING_MARK "Local\Kelmo1Fdb.Program"
; Exit statuses besides NSIS's own 0 (done) and 1 (cancelled on a page).
!define EXIT_FAILED 2 ; a step failed: the file or key is named in the details
!define EXIT_IN_USE 3 ; the program runs or holds a file: nothing was changed
; The jobs the setup registered in the task scheduler (one value each), for the uninstaller.
!define JOBS_KEY "Software\Tolvern Technology\Kelmo1Fdb\Jobs"
!define TASK_FOLDER "Kelmo1Fdb"

Var JobName
Var JobTime
Var JobHours

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Kelmo1Fdb"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=1049 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1049 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=1049 "FileDescription" "Установка ${PRODUCT}"
VIAddVersionKey /LANG=1049 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1049 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Russian"

; ---- what both the setup and the uninstaller check -------------------------------------------------

; An installed file that the program or the tool may hold while it runs: $R0 becomes its path when
; it exists and cannot be opened for writing. The uninstaller started from the install folder
; (uninstall.exe _?=FOLDER) is itself such a file and is left out.
!macro FindHeldFile NAME
    ${If} $R0 == ""
    ${AndIf} ${FileExists} "$INSTDIR\${NAME}"
    ${AndIf} "$EXEPATH" != "$INSTDIR\${NAME}"
        ClearErrors
        FileOpen $1 "$INSTDIR\${NAME}" a
        ${If} ${Errors}
            StrCpy $R0 "$INSTDIR\${NAME}"
        ${Else}
            FileClose $1
        ${EndIf}
    ${EndIf}
!macroend

!macro DefineChecks UN WHAT NOTDONE
; $R0: "running" while the program runs, else the installed file that cannot be written now, else
; "". The mark comes first: it is there from the program's first moment, before any file is held.
Function ${UN}FindProgramInUse
    StrCpy $R0 ""
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MARK}") p .r1'
    ${If} $1 P<> 0
        System::Call 'kernel32::CloseHandle(p r1)'
        StrCpy $R0 "running"
        Return
    ${EndIf}
    !insertmacro FindHeldFile "kelmo1fdb.exe"
    !insertmacro FindHeldFile "kelmo1fdb-cli.exe"
    !insertmacro FindHeldFile "kelmo1Fdb.htm"
    !insertmacro FindHeldFile "uninstall.exe"
FunctionEnd

; Returns once nothing holds the program's files; otherwise asks to close the program until the
; operator chooses «Повторить» with it closed, or «Отмена», which ends the work, nothing changed
; (silent: at once).
Function ${UN}WaitProgramClosed
    ${Do}
        Call ${UN}FindProgramInUse
        ${If} $R0 == ""
            Return
        ${ElseIf} $R0 == "running"
            StrCpy $R1 "Программа ${PRODUCT} запущена.$\r$\n$\r$\nЗакройте её (Устройство → Выход) и нажмите «Повторить»; «Отмена» прервёт ${WHAT}, ничего не изменив."
        ${Else}
            StrCpy $R1 "Файл $R0 занят: его держит запущенная программа ${PRODUCT} или kelmo1fdb-cli.$\r$\n$\r$\nЗакройте их и нажмите «Повторить»; «Отмена» прервёт ${WHAT}, ничего не изменив."
        ${EndIf}
        MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$R1" /SD IDCANCEL IDRETRY retry
        DetailPrint "$R1"
        SetErrorLevel ${EXIT_IN_USE}
        Abort
    retry:
    ${Loop}
FunctionEnd

; A step that failed: the thing named on the stack. «Повторить» returns to try it again; «Отмена»
; (silent: at once) ends the work as not done.
Function ${UN}StepFailed
    Exch $R2
    MessageBox MB_RETRYCANCEL|MB_ICONSTOP "$R2$\r$\n$\r$\nЗакройте программы, которые его используют, и нажмите «Повторить»; «Отмена» прервёт ${WHAT}." /SD IDCANCEL IDRETRY retry
    DetailPrint "$R2. ${NOTDONE}"
    SetErrorLevel ${EXIT_FAILED}
    Abort
retry:
    Pop $R2
FunctionEnd
!macroend

!insertmacro DefineChecks "" "установку" "Установка не выполнена."
!insertmacro DefineChecks "un." "удаление" "Удаление не выполнено."

; Runs STEP (an instruction that sets the error flag when it fails) until it succeeds or the
; operator gives up; FAILURE names what could not be done.
!macro CheckedStep UN FAILURE STEP
    ${Do}
        ClearErrors
        ${STEP}
        ${IfNot} ${Errors}
            ${Break}
        ${EndIf}
        Push "${FAILURE}"
        Call ${UN}StepFailed
    ${Loop}
!macroend
!define Step "!insertmacro CheckedStep ''"
!define UnStep "!insertmacro CheckedStep 'un.'"

; ---- the setup ---------------------------------------------------------------------------------------

; /JOB=NAME, /JOBTIME=HH:MM, /JOBHOURS=N from the command line, checked before anything is done.
Function ReadJobOptions
    ${GetParameters} $R0
    ClearErrors
    ${GetOptions} $R0 "/JOB=" $JobName
    ${If} ${Errors}
        StrCpy $JobName ""
        Return
    ${EndIf}
    ClearErrors
    ${GetOptions} $R0 "/JOBTIME=" $JobTime
    ${If} ${Errors}
        StrCpy $JobTime "02:00"
    ${EndIf}
    ClearErrors
    ${GetOptions} $R0 "/JOBHOURS=" $JobHours
    ${If} ${Errors}
        StrCpy $JobHours ""
    ${EndIf}
    ; A job's name: Latin letters, digits, "-" and "_" (it names a file and a task).
    ${StrFilter} "$JobName" "12" "-_" "" $R1
    StrLen $R2 $JobName
    ${If} $R1 != $JobName
    ${OrIf} $R2 == 0
    ${OrIf} $R2 > 64
        MessageBox MB_OK|MB_ICONSTOP "Неверное имя задания /JOB=$JobName: латинские буквы, цифры, «-» и «_»." /SD IDOK
        SetErrorLevel ${EXIT_FAILED}
        Abort
    ${EndIf}
    ${StrFilter} "$JobTime" "1" ":" "" $R1
    StrLen $R2 $JobTime
    ${If} $R1 != $JobTime
    ${OrIf} $R2 != 5
        MessageBox MB_OK|MB_ICONSTOP "Неверное время задания /JOBTIME=$JobTime: ожидается ЧЧ:ММ, например 02:00." /SD IDOK
        SetErrorLevel ${EXIT_FAILED}
        Abort
    ${EndIf}
    ${If} $JobHours != ""
        ${StrFilter} "$JobHours" "1" "" "" $R1
        ${If} $R1 != $JobHours
        ${OrIf} $JobHours < 1
        ${OrIf} $JobHours > 24
            MessageBox MB_OK|MB_ICONSTOP "Неверный промежуток задания /JOBHOURS=$JobHours: от 1 до 24 часов." /SD IDOK
            SetErrorLevel ${EXIT_FAILED}
            Abort
        ${EndIf}
    ${EndIf}
FunctionEnd

Function .onInit
    Call ReadJobOptions
    Call WaitProgramClosed
FunctionEnd

; The job as a task of the current user, run while the user is logged on, without a password:
; the task scheduler's XML (what schtasks /Create /XML takes on every Windows and on Wine).
Function RegisterJob
    InitPluginsDir
    StrCpy $R3 "$PLUGINSDIR\task.xml"
    ClearErrors
    FileOpen $R4 "$R3" w
    ${If} ${Errors}
        Push "Не удалось записать файл $R3"
        Call StepFailed
    ${EndIf}
    FileWriteWord $R4 0xFEFF
    FileWriteUTF16LE $R4 '<?xml version="1.0" encoding="UTF-16"?>$\r$\n'
    FileWriteUTF16LE $R4 '<Task version="1.2" xmlns="http://schemas.microsoft.com/windows/2004/02/mit/task">$\r$\n'
    FileWriteUTF16LE $R4 '  <RegistrationInfo><Description>${PRODUCT}: задание $JobName (kelmo1fdb-cli run-job $JobName)</Description></RegistrationInfo>$\r$\n'
    FileWriteUTF16LE $R4 '  <Triggers>$\r$\n'
    ${If} $JobHours == ""
        FileWriteUTF16LE $R4 '    <CalendarTrigger><StartBoundary>2024-01-01T$JobTime:00</StartBoundary><ScheduleByDay><DaysInterval>1</DaysInterval></ScheduleByDay></CalendarTrigger>$\r$\n'
    ${Else}
        FileWriteUTF16LE $R4 '    <TimeTrigger><StartBoundary>2024-01-01T$JobTime:00</StartBoundary><Repetition><Interval>PT$JobHours'
        FileWriteUTF16LE $R4 'H</Interval></Repetition></TimeTrigger>$\r$\n'
    ${EndIf}
    FileWriteUTF16LE $R4 '  </Triggers>$\r$\n'
    FileWriteUTF16LE $R4 '  <Principals><Principal id="Author"><LogonType>InteractiveToken</LogonType><RunLevel>LeastPrivilege</RunLevel></Principal></Principals>$\r$\n'
    FileWriteUTF16LE $R4 '  <Settings><MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy><StartWhenAvailable>true</StartWhenAvailable><DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries><StopIfGoingOnBatteries>false</StopIfGoingOnBatteries><ExecutionTimeLimit>PT12H</ExecutionTimeLimit></Settings>$\r$\n'
    FileWriteUTF16LE $R4 '  <Actions Context="Author"><Exec><Command>$INSTDIR\kelmo1fdb-cli.exe</Command><Arguments>run-job $JobName</Arguments><WorkingDirectory>$DOCUMENTS</WorkingDirectory></Exec></Actions>$\r$\n'
    FileWriteUTF16LE $R4 '</Task>$\r$\n'
    FileClose $R4
    ${Do}
        nsExec::ExecToLog '"$SYSDIR\schtasks.exe" /Create /F /TN "${TASK_FOLDER}\$JobName" /XML "$R3"'
        Pop $R5
        ${If} $R5 == 0
            ${Break}
        ${EndIf}
        Push "Не удалось зарегистрировать задание ${TASK_FOLDER}\$JobName в планировщике заданий (schtasks: $R5)"
        Call StepFailed
    ${Loop}
    ${Step} "Не удалось записать в реестр: HKCU\${JOBS_KEY}\$JobName" `WriteRegStr HKCU "${JOBS_KEY}" "$JobName" "${TASK_FOLDER}\$JobName"`
    ${IfNot} ${FileExists} "$LOCALAPPDATA\Tolvern Technology\Kelmo1Fdb\jobs\$JobName.conf"
        DetailPrint "Задание $JobName зарегистрировано; его файл $LOCALAPPDATA\Tolvern Technology\Kelmo1Fdb\jobs\$JobName.conf ещё не создан"
    ${Else}
        DetailPrint "Задание $JobName зарегистрировано в планировщике заданий"
    ${EndIf}
FunctionEnd

; From the finish page the program starts in the operator's documents, as from the Start menu.
Function StartProgram
    SetOutPath "$DOCUMENTS"
    Exec '"$INSTDIR\kelmo1fdb.exe"'
FunctionEnd

!macro WriteKey NAME VALUE
    ${Step} "Не удалось записать в реестр: HKCU\${UNINSTALL_KEY}\${NAME}" `WriteRegStr HKCU "${UNINSTALL_KEY}" "${NAME}" '${VALUE}'`
!macroend
!macro WriteNumber NAME VALUE
    ${Step} "Не удалось записать в реестр: HKCU\${UNINSTALL_KEY}\${NAME}" `WriteRegDWORD HKCU "${UNINSTALL_KEY}" "${NAME}" ${VALUE}`
!macroend

Section "${PRODUCT}" SecMain
    SectionIn RO
    SetShellVarContext current
    ; Again: the program may have been started while the pages were shown.
    Call WaitProgramClosed
    ; A file that cannot be written is skipped with the error flag set, never silently.
    SetOverwrite try
    ${Step} "Не удалось создать папку $INSTDIR" `CreateDirectory "$INSTDIR"`
    SetOutPath "$INSTDIR"
    ${Step} "Не удалось записать файл $INSTDIR\kelmo1fdb.exe" `File "/oname=kelmo1fdb.exe" "${PROGRAM}"`
    ${Step} "Не удалось записать файл $INSTDIR\kelmo1fdb-cli.exe" `File "/oname=kelmo1fdb-cli.exe" "${TOOL}"`
    ${Step} "Не удалось записать файл $INSTDIR\kelmo1Fdb.htm" `File "/oname=kelmo1Fdb.htm" "${HELP}"`
    ${Step} "Не удалось записать файл $INSTDIR\uninstall.exe" `WriteUninstaller "$INSTDIR\uninstall.exe"`

    ${Step} "Не удалось создать папку $SMPROGRAMS\${PRODUCT}" `CreateDirectory "$SMPROGRAMS\${PRODUCT}"`
    ; A shortcut's working folder is the output folder: the program starts in the operator's
    ; documents, not in the hidden install folder.
    SetOutPath "$DOCUMENTS"
    ${Step} "Не удалось записать файл $SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" `CreateShortcut "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk" "$INSTDIR\kelmo1fdb.exe"`
    SetOutPath "$INSTDIR"
    ${Step} "Не удалось записать файл $SMPROGRAMS\${PRODUCT}\Справка.lnk" `CreateShortcut "$SMPROGRAMS\${PRODUCT}\Справка.lnk" "$INSTDIR\kelmo1Fdb.htm"`
    ${Step} "Не удалось записать файл $SMPROGRAMS\${PRODUCT}\Удалить ${PRODUCT}.lnk" `CreateShortcut "$SMPROGRAMS\${PRODUCT}\Удалить ${PRODUCT}.lnk" "$INSTDIR\uninstall.exe"`

    !insertmacro WriteKey "DisplayName" "${PRODUCT}"
    !insertmacro WriteKey "DisplayVersion" "${VERSION}"
    !insertmacro WriteKey "Publisher" "${PUBLISHER}"
    !insertmacro WriteKey "DisplayIcon" "$INSTDIR\kelmo1fdb.exe,0"
    !insertmacro WriteKey "InstallLocation" "$INSTDIR"
    !insertmacro WriteKey "UninstallString" '"$INSTDIR\uninstall.exe"'
    !insertmacro WriteKey "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    !insertmacro WriteNumber "NoModify" 1
    !insertmacro WriteNumber "NoRepair" 1
    SectionGetSize ${SecMain} $0
    !insertmacro WriteNumber "EstimatedSize" $0
    ${If} $JobName != ""
        Call RegisterJob
    ${EndIf}
SectionEnd

; ---- the uninstaller -----------------------------------------------------------------------------------

Function un.onInit
    Call un.WaitProgramClosed
FunctionEnd

!macro RemoveFile PATH
    ${UnStep} "Не удалось удалить файл ${PATH}" `Delete "${PATH}"`
!macroend

; Only what the setup put there: the settings and data folder of the operator stay. The files
; first, the entry in "Programs and Features" last, so an uninstall that stops can be run again.
Section "Uninstall"
    SetShellVarContext current
    Call un.WaitProgramClosed
    !insertmacro RemoveFile "$INSTDIR\kelmo1fdb.exe"
    !insertmacro RemoveFile "$INSTDIR\kelmo1fdb-cli.exe"
    !insertmacro RemoveFile "$INSTDIR\kelmo1Fdb.htm"
    ; Started from the install folder (uninstall.exe _?=FOLDER, for a script that waits for its
    ; status) the uninstaller runs from there and cannot remove itself or the folder.
    ${If} "$EXEPATH" == "$INSTDIR\uninstall.exe"
        DetailPrint "Файл $INSTDIR\uninstall.exe оставлен: удаление запущено из папки программы"
    ${Else}
        !insertmacro RemoveFile "$INSTDIR\uninstall.exe"
        ; A folder that holds files of the operator's own stays, with them.
        RMDir "$INSTDIR"
    ${EndIf}
    !insertmacro RemoveFile "$SMPROGRAMS\${PRODUCT}\${PRODUCT}.lnk"
    !insertmacro RemoveFile "$SMPROGRAMS\${PRODUCT}\Справка.lnk"
    !insertmacro RemoveFile "$SMPROGRAMS\${PRODUCT}\Удалить ${PRODUCT}.lnk"
    RMDir "$SMPROGRAMS\${PRODUCT}"
    ; Every task the setup registered; one already removed in the task scheduler is no failure.
    ${Do}
        ClearErrors
        EnumRegValue $0 HKCU "${JOBS_KEY}" 0
        ${If} ${Errors}
        ${OrIf} $0 == ""
            ${Break}
        ${EndIf}
        ReadRegStr $1 HKCU "${JOBS_KEY}" "$0"
        nsExec::ExecToLog '"$SYSDIR\schtasks.exe" /Delete /F /TN "$1"'
        Pop $2
        DetailPrint "Задание $1 удалено из планировщика заданий ($2)"
        ${UnStep} "Не удалось удалить из реестра: HKCU\${JOBS_KEY}\$0" `DeleteRegValue HKCU "${JOBS_KEY}" "$0"`
    ${Loop}
    DeleteRegKey /ifempty HKCU "${JOBS_KEY}"
    ; DeleteRegKey fails on a key that is not there: an entry already gone is no failure.
    ClearErrors
    EnumRegValue $0 HKCU "${UNINSTALL_KEY}" 0
    ${IfNot} ${Errors}
        ${UnStep} "Не удалось удалить из реестра: HKCU\${UNINSTALL_KEY}" `DeleteRegKey HKCU "${UNINSTALL_KEY}"`
    ${EndIf}
SectionEnd
