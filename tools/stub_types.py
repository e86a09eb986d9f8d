"""What the stubs say where the signature lines say nothing.

The signature lines are the functions' own declarations, and most of them
annotate no parameter: the BQL helpers and the intraday bars accept any
object, as the code they stand for did. A strict checker needs types, so this
table gives them, per module, as a signature written with the very parameter
names the function binds. make_stubs.py takes from it only what the line
leaves out (an annotation the line has must be the one here, or its bare
generic made precise: `list` → `List[str]`), checks that the names, their
kinds and which of them have defaults are the function's own, and fails when
a function of a stub is left with an unannotated parameter or result.

A list of signatures declares overloads: the first ones narrow, the last one
is what the function takes in general.

Names an annotation may use: the module's own (`pd`, `Optional`, `BytesIO`,
...), any name of `typing`, and the platform aliases of make_stubs.py
(`bql_Service`, `bql_Universe`, `bqia_FuturesRollFactory`): objects of
Bloomberg's packages, which a user's checker cannot see.
"""

# Classes: "Class.method"; an entry "Class" with a dict gives instance
# attributes that the constructor sets.
STUB_TYPES: dict[str, dict[str, object]] = {
    "velmor_data._clockwork": {
        # The keywords are those of make_velmor_meta.
        "attach_velmor_meta": "(df, **kwargs: Optional[Union[str, Dict[str, str]]])",
        "convert_intraday_time_values": "(values: pd.Series, *, exchange_tz, output_tz) -> pd.Series",
    },
    "velmor_data.coerce": {
        "map_px_fields_to_vendor": "(flds: Iterable[str], mapping) -> List[str]",
    },
    "velmor_data.from_s3.objstore": {
        "delete_local_folder": "(folder_path) -> None",
        "delete_s3_folder": "(folder_path, bucket, prefix) -> None",
        "delete_s3_object": "(file_path, bucket, prefix) -> None",
        "read_from_s3": [
            "(file_path, data_format: Literal['bytesio'], bucket, prefix, by_chunks, chunksize) -> BytesIO",
            "(file_path, data_format: Literal['pickle'], bucket, prefix, by_chunks, chunksize) -> Any",
            "(file_path, data_format: Literal['local_file_path'], bucket, prefix, by_chunks, chunksize) -> None",
            "(file_path, data_format: Literal['csv', 'csv.gz', 'xlsx', 'parquet'], bucket, prefix, by_chunks,"
            " chunksize) -> pd.DataFrame",
            # A format only known at run time: a pickle may hold anything.
            "(file_path, data_format: str, bucket, prefix, by_chunks, chunksize) -> Any",
        ],
        "write_to_s3": "(data, file_path, data_format, index: bool, bucket, prefix) -> None",
    },
    "velmor_data.from_s3.cloud_sets": {
        "CloudSets._load_snapshot": "(self) -> None",
        "ECOEST": {"data": "pd.DataFrame"},
        "ECOEST.__init__": "(self, as_of_date) -> None",
        "ECOEST._load_snapshot": "(self, as_of_date) -> None",
        "SPLC": {"data": "pd.DataFrame"},
        "SPLC.__init__": "(self, as_of_date, dataset, bq) -> None",
        "SPLC._load_snapshot": "(self, as_of_date) -> None",
        # Both values go into the key by their text form.
        "SPLC.file_path_func": "(_, dataset_name: object, file_date: object) -> str",
    },
    "velmor_data.from_bqia.ecocal": {
        "_split_date_range": "(bq: bql_Service, start: str, end: str) -> List[int]",
        "_on_request_error": "(*args: object) -> None",
        "_invert_sign": "(sign: object) -> Optional[str]",
        # A pytz zone of the "Etc/GMT" family.
        "convert_tz": "(custom_timezone: str) -> dt.tzinfo",
        # The value plus a timedelta: a Timestamp stays a Timestamp.
        "round_event_datetime": [
            "(datetime_obj: pd.Timestamp, round_down: bool) -> pd.Timestamp",
            "(datetime_obj: dt.datetime, round_down: bool) -> dt.datetime",
        ],
        "get_eco_calendar_data": (
            "(bq: bql_Service, universe: Union[str, List[str], bql_Universe], start: str, end: str,"
            " tickers: Optional[List[str]], subtype: str, relevancy: str, view: str,"
            " event_timezone: Optional[str], verbose: bool) -> pd.DataFrame"
        ),
        "get_id_to_figi_mapping": (
            "(universe: Union[List[str], bql_Universe], figi_col_name: str, id_col_name: str,"
            " tickers_to_add_pcs: Optional[Container[str]]) -> pd.DataFrame"
        ),
        "get_figi_to_id_mapping": (
            "(universe: Union[List[str], bql_Universe], figi_col_name: str, id_col_name: str,"
            " id_data_item: str) -> pd.DataFrame"
        ),
    },
    "velmor_data.from_bqia.barfeed": {
        # A name mapped to (parse key, pricing source or ""); a futures roll's
        # name mapped to (future root, yellow key, roll offset).
        "get_id_mapping": "(dict_sec_pcs: Mapping[str, Sequence[str]]) -> pd.DataFrame",
        "get_roll_config": "(dict_fut: Mapping[str, Tuple[str, str, int]]) -> bqia_FuturesRollFactory",
        "set_intraday_config": (
            "(id_mapping: Optional[pd.DataFrame], roll_config: Optional[bqia_FuturesRollFactory],"
            " packages: List[str]) -> None"
        ),
        "get_intraday_bars": (
            "(dict_sec_pcs: Optional[Mapping[str, Sequence[str]]], dict_fut: Optional[Mapping[str, Tuple[str, str, int]]],"
            " start: str, end: str, security_id_type: str, downsample_freq: Optional[str], tz: Optional[str],"
            " packages: List[str], add_description: bool) -> pd.DataFrame"
        ),
        "get_event_metadata": "(df_calendar: pd.DataFrame, pre_event_window: int, post_event_window: int) -> pd.DataFrame",
        "filter_bars_around_events": (
            "(df_bars: pd.DataFrame, df_calendar: pd.DataFrame, pre_event_window: int,"
            " post_event_window: int) -> pd.DataFrame"
        ),
    },
    "velmor_data.from_qmt.bridge_link": {
        "QmtBridgeLink.__init__": "(self, host, port, password, db, key_prefix, timeout) -> None",
    },
}
