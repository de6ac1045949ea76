"""Type stubs for the talvorin extension module."""

from typing import Dict, FrozenSet, List, Optional, Sequence, Set, Tuple, Union

__all__: List[str]

_Bytes = Union[bytes, bytearray, Sequence[int]]
_TokenMap = Dict[str, "TokenInfo"]

def extract_strings(file_data: _Bytes, min_len: int, max_len: Optional[int]) -> Tuple[_TokenMap, _TokenMap]: ...
def get_file_info(file_data: bytes) -> "FileInfo": ...
def process_malware(malware_path: str, fp: "FileProcessor", scoring_engine: "ScoringEngine") -> "AnalysisResults": ...
def process_file(
    malware_path: str, fp: "FileProcessor", scoring_engine: "ScoringEngine"
) -> Tuple[List["TokenInfo"], List["TokenInfo"], List["TokenInfo"], Dict[str, "FileInfo"]]: ...
def get_pe_info(file_data: bytes, fi: "FileInfo") -> None:
    """Get different PE attributes and hashes using talvorin-object"""
def remove_non_ascii_drop(data: bytes) -> str:
    """Remove non-ASCII characters from bytes, keeping printable ASCII 0x20..0x7E"""
def is_base_64(s: str) -> bool:
    """Check if string is valid base64"""
def is_hex_encoded(s: str, check_length: bool) -> bool:
    """Check if string is hex encoded"""
def init_analysis(
    config: Optional["Config"] = None,
    excludegood: bool = False,
    min_score: int = 5,
    superrule_overlap: int = 5,
    good_strings_db: Optional[Dict[str, int]] = None,
    good_opcodes_db: Optional[Dict[str, int]] = None,
    good_imphashes_db: Optional[Dict[str, int]] = None,
    good_exports_db: Optional[Dict[str, int]] = None,
    pestudio_strings: Optional[Dict[str, Tuple[int, str]]] = None,
) -> Tuple["FileProcessor", "ScoringEngine"]: ...
def analyze_buffers_comprehensive(
    buffers: Sequence[_Bytes], fp: "FileProcessor", scoring_engine: "ScoringEngine"
) -> "AnalysisResults": ...

class TokenType:
    ASCII: "TokenType"
    UTF16LE: "TokenType"
    BINARY: "TokenType"
    def __int__(self) -> int: ...

class TokenInfo:
    reprz: str
    count: int
    typ: TokenType
    files: Set[str]
    notes: List[str]
    score: int
    fullword: bool
    b64: bool
    hexed: bool
    reversed: bool
    from_pestudio: bool
    also_wide: bool
    good_string: bool
    def __init__(
        self, reprz: str, count: int, typ: TokenType, files: Union[Set[str], FrozenSet[str]], notes: Optional[Sequence[str]]
    ) -> None: ...
    def contains(self, right: "TokenInfo") -> bool: ...
    def generate_string_repr(self, i: int, is_super_string: bool, comments: bool) -> str: ...
    def merge(self, value: "TokenInfo") -> None: ...
    def merge_existed(self, value: "TokenInfo") -> None: ...
    def add_file(self, value: str) -> None: ...
    def add_note(self, value: str) -> None: ...

class FileInfo:
    imphash: str
    exports: List[str]
    sha256: str
    size: int
    magic: bytes

class Config:
    min_string_len: int
    max_string_len: int
    max_file_size_mb: int
    max_file_count: int
    recursive: bool
    extensions: Optional[List[str]]
    extract_opcodes: bool
    debug: bool
    def __init__(
        self,
        min_string_len: Optional[int] = None,
        max_string_len: Optional[int] = None,
        max_file_size_mb: Optional[int] = None,
        recursive: Optional[bool] = None,
        extensions: Optional[Sequence[str]] = None,
        extract_opcodes: Optional[bool] = None,
        debug: Optional[bool] = None,
        max_file_count: Optional[int] = None,
    ) -> None: ...
    @staticmethod
    def create(
        min_string_len: Optional[int],
        max_string_len: Optional[int],
        max_file_size_mb: Optional[int],
        recursive: Optional[bool],
        extensions: Optional[Sequence[str]],
        extract_opcodes: Optional[bool],
        debug: Optional[bool],
        max_file_count: Optional[int],
    ) -> "Config": ...
    def validate(self) -> None: ...

class FileProcessor:
    def __init__(self, config: Optional[Config] = None) -> None: ...
    def parse_sample_dir(self, dir: str) -> "ProcessingResults": ...
    def clear_context(self) -> None: ...
    def process_file_with_checks(self, file_path: str) -> bool: ...
    def deduplicate_strings(self) -> None: ...
    def process_single_file(self, file_path: str) -> Tuple[FileInfo, _TokenMap, _TokenMap, _TokenMap]: ...

class ScoringEngine:
    good_strings_db: Dict[str, int]
    good_imphashes_db: Dict[str, int]
    good_exports_db: Dict[str, int]
    string_scores: _TokenMap
    good_opcodes_db: Dict[str, int]
    pestudio_strings: Dict[str, Tuple[int, str]]
    pestudio_marker: Dict[str, str]
    base64strings: Dict[str, str]
    hex_enc_strings: Dict[str, str]
    reversed_strings: Dict[str, str]
    excludegood: bool
    min_score: int
    superrule_overlap: int
    def generate_rule_strings(
        self, high_scoring: float, strings_per_rule: int, string_elements: Sequence[TokenInfo], comments: bool
    ) -> Tuple[List[str], int]: ...
    def filter_opcode_set(self, opcode_set: Sequence[TokenInfo]) -> List[TokenInfo]: ...
    def clear_context(self) -> None: ...
    def filter_string_set(self, tokens: Sequence[TokenInfo]) -> List[TokenInfo]: ...
    def sample_string_evaluation(
        self, token_stats: _TokenMap
    ) -> Tuple[Dict[str, "Combination"], List["Combination"], Dict[str, List[TokenInfo]]]: ...

class Combination:
    count: int
    strings: List[TokenInfo]
    files: Set[str]

class ProcessingResults:
    file_infos: Dict[str, FileInfo]
    strings: _TokenMap
    utf16strings: _TokenMap
    opcodes: _TokenMap
    def __init__(self) -> None: ...
    def get_file_count(self) -> int: ...
    def get_string_count(self) -> int: ...
    def get_utf16string_count(self) -> int: ...
    def get_opcode_count(self) -> int: ...
    def deduplicate(self) -> None: ...
    def merge(self, other: "ProcessingResults") -> None: ...

class AnalysisResults:
    string_combis: Dict[str, Combination]
    string_superrules: List[Combination]
    utf16_combis: Dict[str, Combination]
    utf16_superrules: List[Combination]
    opcode_combis: Dict[str, Combination]
    opcode_superrules: List[Combination]
    file_strings: Dict[str, List[TokenInfo]]
    file_opcodes: Dict[str, List[TokenInfo]]
    file_utf16strings: Dict[str, List[TokenInfo]]
    file_infos: Dict[str, FileInfo]
