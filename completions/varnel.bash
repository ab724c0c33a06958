# bash completion for varnel                                       -*- shell-script -*-
# Saved profiles and built-in providers are read from varnel itself each time, so they are current.

_varnel_profiles() {
  "$1" profiles 2>/dev/null | awk -F '\t' '{ print substr($1, 3) }'
}

_varnel_providers() {
  "$1" providers 2>/dev/null | awk -F '\t' '{ print $1 }'
}

# Adds each line of standard input that starts with $cur. Not compgen -W, which would expand what
# a profile name holds ($, quotes, backquotes) as shell words.
_varnel_add() {
  local candidate
  while IFS= read -r candidate; do
    [[ $candidate == "$cur"* ]] && COMPREPLY+=("$candidate")
  done
}

_varnel_words() {
  _varnel_add < <(printf '%s\n' "$@")
}

_varnel() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=
  [ "$COMP_CWORD" -gt 0 ] && prev=${COMP_WORDS[COMP_CWORD - 1]}
  local varnel=${COMP_WORDS[0]}
  local provider_opts=(--provider --upstream --api-key-env --api-key)
  local profile_launch_opts=(-m --model --port --relay-url --approval --sandbox --ask --no-sandbox
    --no-start-relay --print-codex-command --context-window --fallback --long-context --long-context-at)
  local config_opts=(--provider -m --model --upstream --api-key-env --port --codex-bin --relay-bin
    --relay-url --approval --sandbox --context-window --fallback --long-context --long-context-at --price-input
    --price-cached-input --price-output --reset
    --show)
  COMPREPLY=()

  # Words after "--" go to Codex.
  local i
  for ((i = 2; i < COMP_CWORD; i++)); do
    [ "${COMP_WORDS[i]}" = -- ] && return
  done

  case $prev in
    --provider) _varnel_add < <(_varnel_providers "$varnel"); return ;;
    --fallback | --long-context)
      _varnel_add < <({ _varnel_profiles "$varnel"; _varnel_providers "$varnel"; } | sort -u)
      return ;;
    --approval) _varnel_words never on-request on-failure untrusted; return ;;
    --sandbox) _varnel_words read-only workspace-write danger-full-access; return ;;
    --codex-bin | --relay-bin)
      local IFS=$'\n'
      if [[ $cur == */* ]]; then COMPREPLY=($(compgen -f -- "$cur")); else COMPREPLY=($(compgen -c -- "$cur")); fi
      return ;;
    --api-key-env)
      local IFS=$'\n'
      COMPREPLY=($(compgen -e -- "$cur"))
      return ;;
    --by) _varnel_words day model session port; return ;;
    -m | --model | --port | --upstream | --api-key | --relay-url | --context-window | --long-context-at | --since | \
      --price-input | --price-cached-input | --price-output) return ;;
  esac

  if [ "$COMP_CWORD" -eq 1 ]; then
    if [[ $cur == -* ]]; then
      _varnel_words -h --help -V --version
    else
      _varnel_words run profiles providers config-path relay relay-config doctor models usage
      _varnel_add < <({ _varnel_profiles "$varnel"; _varnel_providers "$varnel"; } | sort -u)
    fi
    return
  fi
  case ${COMP_WORDS[1]} in
    run)
      [[ $cur == -* ]] && _varnel_words "${provider_opts[@]}" "${profile_launch_opts[@]}" --codex-bin --relay-bin \
        -h --help ;;
    doctor | models)
      if [[ $cur == -* ]]; then
        _varnel_words "${provider_opts[@]}" -m --model --codex-bin --relay-bin --port --relay-url -h --help
        [ "${COMP_WORDS[1]}" = models ] && _varnel_words --json --refresh
      else
        _varnel_add < <(_varnel_profiles "$varnel")
      fi ;;
    usage)
      if [[ $cur == -* ]]; then
        _varnel_words --all --by --since --json --chart --cost -h --help
      else
        _varnel_add < <(_varnel_profiles "$varnel")
      fi ;;
    relay)
      if [ "$COMP_CWORD" -eq 2 ]; then
        _varnel_words status stop
      else
        _varnel_words --port -h --help
        [ "${COMP_WORDS[2]}" = status ] && _varnel_words --json
      fi ;;
    relay-config) [[ $cur == -* ]] && _varnel_words "${provider_opts[@]}" --relay-bin -h --help ;;
    profiles | providers | config-path) _varnel_words -h --help ;;
    -*) ;;
    *)
      # A profile: its subcommand, or launch options for this run.
      if [ "$COMP_CWORD" -eq 2 ]; then
        if [[ $cur == -* ]]; then
          _varnel_words "${profile_launch_opts[@]}"
        else
          _varnel_words show status stop restart config
        fi
      else
        case ${COMP_WORDS[2]} in
          config) _varnel_words "${config_opts[@]}" ;;
          show | status | stop) ;;
          *) [[ $cur == -* ]] && _varnel_words "${profile_launch_opts[@]}" ;;
        esac
      fi ;;
  esac
  return 0
}

complete -F _varnel varnel
