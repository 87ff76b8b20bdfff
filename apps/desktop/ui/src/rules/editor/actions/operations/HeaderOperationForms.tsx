// The header operations of either direction: headers set, removed or renamed.
import { PairList, StringList } from "../../fields";
import { HEADER_NAME_SET, headerValues } from "../shared";
import type { OperationFormProps, OperationOf } from "./types";

export function SetHeadersForm({
  op,
  onChange,
  readOnly,
}: OperationFormProps<OperationOf<"set_request_headers" | "set_response_headers">>) {
  return (
    <PairList
      pairs={op.entries}
      onChange={(entries) => onChange({ ...op, entries })}
      keyLabel="Header"
      valueLabel="Value"
      addLabel="添加一行"
      newKey={() => ""}
      disabled={readOnly}
      keySuggestions={HEADER_NAME_SET}
      valueSuggestions={headerValues}
    />
  );
}

export function RemoveHeadersForm({
  op,
  onChange,
  readOnly,
}: OperationFormProps<OperationOf<"remove_request_headers" | "remove_response_headers">>) {
  return (
    <StringList
      items={op.keys}
      onChange={(keys) => onChange({ ...op, keys })}
      label="Header Name"
      addLabel="添加 Header"
      disabled={readOnly}
    />
  );
}

export function RenameHeadersForm({
  op,
  onChange,
  readOnly,
}: OperationFormProps<OperationOf<"rename_request_headers" | "rename_response_headers">>) {
  return (
    <PairList
      pairs={op.entries.map((e) => ({ key: e.oldKey, value: e.newKey }))}
      onChange={(pairs) => onChange({ ...op, entries: pairs.map((p) => ({ oldKey: p.key, newKey: p.value })) })}
      keyLabel="Old Key"
      valueLabel="New Key"
      addLabel="添加重命名规则"
      newKey={() => ""}
      disabled={readOnly}
    />
  );
}
