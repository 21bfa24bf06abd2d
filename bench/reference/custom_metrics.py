"""Plain-Python custom metric and keyword mappers: the signature is inspected at every call."""
import functools
import inspect


def custom_metric(custom_metric_callable):
    @functools.wraps(custom_metric_callable)
    def wrapped_metric(*args, **kwargs):
        name = custom_metric_callable.__name__
        return {name: custom_metric_callable(*args, **kwargs)}

    return wrapped_metric


def keyword_map_decorator_factory(target_keyword, src_keyword):
    def keyword_map_decorator(f):
        @functools.wraps(f)
        def wrapped_function(*args, **kwargs):
            if src_keyword in kwargs:
                kwargs[target_keyword] = kwargs.pop(src_keyword)
            params = inspect.signature(f, follow_wrapped=False).parameters.values()
            if not any(p.kind == p.VAR_KEYWORD for p in params):
                names = {p.name for p in params if p.kind == p.POSITIONAL_OR_KEYWORD}
                kwargs = {k: v for k, v in kwargs.items() if k in names}
            return f(*args, **kwargs)

        return wrapped_function

    return keyword_map_decorator
