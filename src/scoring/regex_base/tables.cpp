/*
 * Holds the heuristics as two constant arrays of rows, and hands each array out wrapped in a Table
 * that carries its id and printed name. Each row is a category name, a raw-string pattern and a
 * signed score. The raw-string delimiter re keeps backslashes literal, so the regex engine sees
 * exactly the characters between the parentheses: in the drives pattern the two backslashes are a
 * regex escape that matches one backslash. Rows are independent: a text such as C:\Windows matches
 * both drives (-4) and drive (+4), so together they add 0. Nothing is compiled or matched here,
 * and the rows keep their array order.
 */
#include "scoring/regex_base/tables.hpp"

namespace talvorin::scoring::regex_base {
namespace {

// Patterns are kept byte for byte as the heuristics were written, repeated
// alternatives included: changing one changes which notes a token gets.
constexpr Row kInsensitive[] = {
    {"drives", R"re([A-Za-z]:\\)re", -4},
    {"exe_extensions", R"re((\.exe|\.pdb|\.scr|\.log|\.cfg|\.txt|\.dat|\.msi|\.com|\.bat|\.dll|\.pdb|\.vbs|\.tmp|\.sys|\.ps1|\.vbp|\.hta|\.lnk))re", 4},
    {"system_keywords", R"re((cmd.exe|system32|users|Documents and|SystemRoot|Grant|hello|password|process|log))re", 5},
    {"protocol_keywords", R"re((ftp|irc|smtp|command|GET|POST|Agent|tor2web|HEAD))re", 5},
    {"connection_keywords", R"re((error|http|closed|fail|version|proxy))re", 3},
    {"temp_and_recycler", R"re((TEMP|Temporary|Appdata|Recycler))re", 4},
    {"malicious_keywords", R"re((scan|sniff|poison|intercept|fake|spoof|sweep|dump|flood|inject|forward|scan|vulnerable|credentials|creds|coded|p0c|Content|host))re", 5},
    {"network_keywords", R"re((address|port|listen|remote|local|process|service|mutex|pipe|frame|key|lookup|connection))re", 3},
    {"drive", R"re(([C-Zc-z]:\\))re", 4},
    {"IP", R"re(\b(?:(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\.){3}(?:25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)\b)re", 5},
    {"copyright", R"re((coded | c0d3d |cr3w\b|Coded by |codedby))re", 7},
    {"extensions_generic", R"re(\.[a-zA-Z]{3}\b)re", 3},
    {"alll_characters", R"re(^[A-Z][a-z]{5,}$)re", 2},
    {"URL", R"re((%[a-z][:\-,;]|\\\\%s|\\\\[A-Z0-9a-z%]+\\[A-Z0-9a-z%]+))re", 2},
    {"certificates", R"re((thawte|trustcenter|signing|class|crl|certificate|assembly))re", -4},
    {"parameters1", R"re(( \-[a-z]{0,2}[\s]?[0-9]?| /[a-z]+[\s]?[\w]*))re", 4},
    {"directory", R"re(([a-zA-Z]:|^|%)\\[A-Za-z]{4,30}\\)re", 4},
    {"executable_no_dir", R"re(^[^\\]+\.(exe|com|scr|bat|sys)$)re", 4},
    {"date_placeholders", R"re((yyyy|hh:mm|dd/mm|mm/dd|%s:%s:))re", 3},
    {"placeholders", R"re([^A-Za-z](%s|%d|%i|%02d|%04d|%2d|%3s)[^A-Za-z])re", 3},
    {"string_parts", R"re((cmd|com|pipe|tmp|temp|recycle|bin|secret|private|AppData|driver|config))re", 3},
    {"programming", R"re((execute|run|system|shell|root|cimv2|login|exec|stdin|read|process|netuse|script|share))re", 3},
    {"credentials", R"re((user|pass|login|logon|token|cookie|creds|hash|ticket|NTLM|LMHASH|kerberos|spnego|session|identif|account|login|auth|privilege))re", 3},
    {"malware", R"re((\.[a-z]/[^/]+\.txt))re", 3},
    {"variables", R"re(%[A-Z_]+%)re", 4},
    {"RATs", R"re((spy|logger|dark|cryptor|RAT\b|eye|comet|evil|xtreme|poison|meterpreter|metasploit|/veil|Blood))re", 5},
    {"paths", R"re(^[Cc]:\\\\[^PW])re", 3},
    {"missed_user_profiles", R"re([\\](users|profiles|username|benutzer|Documents and Settings|Utilisateurs|Utenti|Usuários)[\\])re", 3},
    {"strings_with_numbers", R"re(^[A-Z][a-z]+[0-9]+$)re", 1},
    {"spying", R"re((implant))re", 1},
    {"special_strings", R"re((\\\\\.\\|kernel|.dll|usage|\\DosDevices\\))re", 5},
    {"parameters", R"re(( \-[a-z] | /[a-z] | \-[a-z]:[a-zA-Z]| \/[a-z]:[a-zA-Z]))re", 4},
    {"file", R"re(^[a-zA-Z0-9]{3,40}\.[a-zA-Z]{3})re", 3},
    {"comment", R"re(^([\*\#]+ |\[[\*\-\+]\] |[\-=]> |\[[A-Za-z]\] ))re", 4},
    {"typo", R"re((!\.$|!!!$| :\)$| ;\)$|fucked|[\w]\.\.\.\.$))re", 4},
    {"base64", R"re(^(?:[A-Za-z0-9+/]{4}){30,}(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$)re", 7},
    {"b64exec", R"re((TVqQAAMAAAAEAAAA//8AALgAAAA|TVpQAAIAAAAEAA8A//8AALgAAAA|TVqAAAEAAAAEABAAAAAAAAAAAAA|TVoAAAAAAAAAAAAAAAAAAAAAAAA|TVpTAQEAAAAEAAAA//8AALgAAAA))re", 5},
    {"malicious_intent", R"re((loader|cmdline|ntlmhash|lmhash|infect|encrypt|exec|elevat|dump|target|victim|override|traverse|mutex|pawnde|exploited|shellcode|injected|spoofed|dllinjec|exeinj|reflective|payload|inject|back conn))re", 5},
    {"privilege", R"re((administrator|highest|system|debug|dbg|admin|adm|root) privelege)re", 4},
    {"system_file", R"re((LSASS|SAM|lsass.exe|cmd.exe|LSASRV.DLL))re", 4},
    {"compiler", R"re((Release|Debug|bin|sbin))re", 2},
    {"pe_exe", R"re((\.exe|\.dll|\.sys)$)re", 4},
    {"string_valid", R"re((^\\\\))re", 1},
    {"malware_related", R"re((Management Support Team1|/c rundll32|DTOPTOOLZ Co.|net start|Exec|taskkill))re", 4},
    {"powershell", R"re((bypass|windowstyle | hidden |-command|IEX |Invoke-Expression|Net.Webclient|Invoke[A-Z]|Net.WebClient|-w hidden |-encoded-encodedcommand| -nop |MemoryLoadLibrary|FromBase64String|Download|EncodedCommand))re", 4},
    {"wmi", R"re(( /c WMIC))re", 3},
    {"windows_commands", R"re(( net user | net group |ping |whoami |bitsadmin |rundll32.exe javascript:|schtasks.exe /create|/c start ))re", 3},
    {"signing_certificates", R"re(( Inc | Co.|  Ltd.,| LLC| Limited))re", 2},
    {"privilege_escalation", R"re((sysprep|cryptbase|secur32))re", 2},
    {"webshells", R"re((isset\($post\[|isset\($get\[|eval\(Request))re", 2},
    {"suspicious_words", R"re((impersonate|drop|upload|download|execute|shell|\bcmd\b|decode|rot13|decrypt))re", 2},
    {"suspicious_words2", R"re(([+] |[-] |[*] |injecting|exploit|dumped|dumping|scanning|scanned|elevation|elevated|payload|vulnerable|payload|reverse connect|bind shell|reverse shell| dump |back connect |privesc|privilege escalat|debug privilege| inject |interactive shell|shell commands| spawning |] target |] Transmi|] Connect|] connect|] Dump|] command |] token|] Token |] Firing | hashes | etc/passwd| SAM | NTML|unsupported target|race condition|Token system |LoaderConfig| add user |ile upload |ile download |Attaching to |ser has been successfully added|target system |LSA Secrets|DefaultPassword|Password: |loading dll|.Execute\(|Shellcode|Loader|inject x86|inject x64|bypass|katz|spoit|ms[0-9][0-9][^0-9]|\bCVE[^a-zA-Z]|privilege::|lsadump|door))re", 4},
    {"mutex_pipes", R"re((Mutex|NamedPipe|\\Global\\|\\pipe\\))re", 3},
    {"usage", R"re((isset\($post\[|isset\($get\[))re", 2},
    {"hash", R"re(\b([a-f0-9]{32}|[a-f0-9]{40}|[a-f0-9]{64})\b)re", 2},
    {"persistence", R"re((sc.exe |schtasks|at \\\\|at [0-9]{2}:[0-9]{2}))re", 3},
    {"unix", R"re((;chmod |; chmod |sh -c|/dev/tcp/|/bin/telnet|selinux| shell| cp /bin/sh ))re", 3},
    {"attack", R"re((attacker|brute force|bruteforce|connecting back|EXHAUSTIVE|exhaustion| spawn| evil| elevated))re", 3},
    {"less_value", R"re((abcdefghijklmnopqsst|ABCDEFGHIJKLMNOPQRSTUVWXYZ|0123456789:;))re", -5},
    {"vb_backdoors", R"re((kill|wscript|plugins|svr32|Select ))re", 3},
    {"susp_strings_combo", R"re(([a-z]{4,}[!\?]|\[[!+\-]\] ))re", 3},
    {"special_chars", R"re((-->|!!!| <<< | >>> ))re", 5},
    {"swear", R"re(\b(fuck|shit|bitch|cunt|asshole)\b)re", 5},
    {"scripts", R"re((%APPDATA%|%USERPROFILE%|Public|Roaming|& del|& rm| && |script))re", 3},
    {"uacme", R"re((Elevation|pwnd|pawn|elevate to))re", 3},
    {"dots", R"re((\.\.))re", -5},
    {"spaces", R"re((  ))re", -5},
};

// Despite the name nothing here matches case-insensitively unless the pattern
// says so itself with "(?i)".
constexpr Row kSensitive[] = {
    {"reduce", R"re((?i)(rundll32\.exe$|kernel\.dll$))re", -4},
    {"all_caps", R"re(^[A-Z]{6,}$)re", 3},
    {"all_lower", R"re(^[a-z]{6,}$)re", 3},
    {"all_lower_with_space", R"re(^[a-z\s]{6,}$)re", 2},
    {"javascript", R"re(\(new ActiveXObject\(. WScript.Shell.\).Run|.Run\(.cmd.exe|.Run\(.%comspec%\)|.Run\(.c:\\Windows|.RegisterXLL\(\))re", 3},
    {"ua_keywords", R"re((Mozilla|MSIE|Windows NT|Macintosh|Gecko|Opera|User\-Agent))re", 5},
    {"packers", R"re((WinRAR\\SFX))re", -4},
    {"US_ASCII_char", R"re(\x1f)re", -4},
    {"repeated_chars", R"re((.* ([A-Fa-f0-9]){8,}))re", -5},
    {"nulls", R"re((00000000))re", -5},
};

}  // namespace

// Returns the table built from kInsensitive under the id TableId::Insensitive and the name
// REGEX_INSENSITIVE. The name is only a label: whether these patterns are matched with case folded
// is decided where they are compiled, not by anything in this table. Every call returns a
// reference to one shared object.
const Table& regex_insensitive() {
    // Function-local static: it is built on the first call, with C++ guaranteeing a single
    // initialisation even when threads call at once, and it lives until the process ends. Its span
    // refers to kInsensitive, which also has static storage, so the reference and the rows it
    // exposes stay valid for the whole run. Copying the Table copies only the span, never the
    // rows.
    static const Table t{TableId::Insensitive, "REGEX_INSENSITIVE", kInsensitive};
    return t;
}

// Returns the second table, over kSensitive. Its id is TableId::Sensitive, value 1, and
// Insensitive is 0, so the ids run from 0 to kTableCount minus one and can index an array of
// kTableCount per-table entries. Any case folding in this table is written into the pattern
// itself, as the reduce row does with (?i).
const Table& regex_sensitive() {
    // Same lifetime as the other table: made once on the first call, then returned by reference.
    // The span covers every row of kSensitive in array order, so adding or moving a row in that
    // array changes the rows seen and the order in which the notes are built.
    static const Table t{TableId::Sensitive, "REGEX_SENSITIVE", kSensitive};
    return t;
}

}  // namespace talvorin::scoring::regex_base
