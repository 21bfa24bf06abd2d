"""Plain-Python reference of the configuration decorator's call path (argument map, section filling,
"extras", the record of the call and the stack of running names), for the benchmark."""
import dataclasses
import functools
import inspect
import json

from orva.biasparams import BiasParams

INSTANCE_MAPPINGS = {"bias_params": BiasParams}
configs = []
running = []
records = {}


class Encoder(json.JSONEncoder):
    def default(self, o):
        if dataclasses.is_dataclass(o):
            return dataclasses.asdict(o)
        return super().default(o)


def build_record(function_sig, arg_names, current_wrapped_args, default_params=None):
    record = dict(current_wrapped_args)
    record.pop("self", None)
    record.pop("cls", None)
    for name in arg_names:
        if name not in current_wrapped_args:
            default = function_sig.parameters[name].default
            if default is not inspect.Parameter.empty:
                record[name] = default
    for name in arg_names:
        if name in record:
            try:
                text = json.dumps(record[name], cls=Encoder)
            except (TypeError, OverflowError):
                del record[name]
                continue
            if text == "null" and default_params is not None and name not in default_params:
                del record[name]
    if "extras" not in record:
        extras = {k: v for k, v in record.items() if k not in arg_names}
        if extras:
            record["extras"] = extras
            for k in extras:
                del record[k]
    return record


def use_config_for_missing_args(fn):
    sig = inspect.signature(fn)
    names = list(sig.parameters)
    section_name = fn.__name__

    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        arg_map = dict(zip(names, args))
        arg_map.update(kwargs)
        config = configs[-1] if configs else None
        section = None
        if config is not None:
            missing = [n for n in names if n not in arg_map]
            if missing and section_name in config:
                section = config[section_name]
                for name in missing:
                    if name in section:
                        value = section[name]
                        if name in INSTANCE_MAPPINGS:
                            value = INSTANCE_MAPPINGS[name](**value)
                        arg_map[name] = value
                extras = section.get("extras")
                if "extras" not in missing and isinstance(extras, dict):
                    for key, value in extras.items():
                        arg_map.setdefault(key, value)
        records[section_name] = build_record(sig, names, arg_map, section)
        running.append(section_name)
        try:
            return fn(**arg_map)
        finally:
            running.pop()

    return wrapper
