// The form of one modify operation, chosen by its type.
import type { ComponentType } from "react";

import { RemoveHeadersForm, RenameHeadersForm, SetHeadersForm } from "./HeaderOperationForms";
import { PatchJsonForm } from "./PatchJsonForm";
import { ReplaceBodyForm } from "./ReplaceBodyForm";
import { RewriteStatusForm } from "./RewriteStatusForm";
import { RewriteTargetForm } from "./RewriteTargetForm";
import { TextReplaceForm } from "./TextReplaceForm";
import type { OperationFormProps, OperationOf, OperationType } from "./types";

const FORMS: { [T in OperationType]: ComponentType<OperationFormProps<OperationOf<T>>> } = {
  rewrite_request_target: RewriteTargetForm,
  rewrite_response_status: RewriteStatusForm,
  set_request_headers: SetHeadersForm,
  set_response_headers: SetHeadersForm,
  remove_request_headers: RemoveHeadersForm,
  remove_response_headers: RemoveHeadersForm,
  rename_request_headers: RenameHeadersForm,
  rename_response_headers: RenameHeadersForm,
  replace_request_body: ReplaceBodyForm,
  replace_response_body: ReplaceBodyForm,
  patch_json_request_body: PatchJsonForm,
  patch_json_response_body: PatchJsonForm,
  text_replace_request_body: TextReplaceForm,
  text_replace_response_body: TextReplaceForm,
};

export function OperationForm(props: OperationFormProps) {
  const Form = FORMS[props.op.type] as ComponentType<OperationFormProps>;
  return <Form {...props} />;
}
