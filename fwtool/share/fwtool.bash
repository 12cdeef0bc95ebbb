# bash completion of fwtool: commands, their options, and files where a path goes.
_fwtool() {
  local cur prev words cword
  if declare -F _init_completion >/dev/null; then
    _init_completion || return
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    prev=${COMP_WORDS[COMP_CWORD-1]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi
  local commands="produce station devices card pack inspect report line serve config demo"
  local common="--log -v --verbose -q --quiet --plain --config -h --help"
  local command="" i
  for ((i = 1; i < cword; i++)); do
    case " $commands " in *" ${words[i]} "*) command=${words[i]}; break ;; esac
  done
  case $prev in
    --log|--json|--out|--disk|-o|--output|--record|--html|--workdir|--config|--serials)
      COMPREPLY=($(compgen -f -- "$cur")); return ;;
    --flash)
      COMPREPLY=($(compgen -W "c000 nor other nor:" -- "$cur")); return ;;
    --fail)
      COMPREPLY=($(compgen -W "1:open 1:switch_to_trov 1:trovs 1:switch 1:hwsc 1:call_hwsc 1:get_hwsc 1:fwsc \
1:call_fwsc 1:get_fwsc 1:mbrec 1:brec 1:wfile 1:over" -- "$cur")); return ;;
    --size)
      COMPREPLY=($(compgen -W "80M 128M 256M 1G 4G" -- "$cur")); return ;;
    -n|--devices|--rate|--since|--until|--package|--station|--expect-sha256|--ports|--serial|--arrive|--unit|--line|--batch)
      return ;;
  esac
  local opts
  case $command in
    "") COMPREPLY=($(compgen -W "$commands --version -h --help" -- "$cur")); return ;;
    produce) opts="-n --devices --upgrade --udisk --flash --rate --fail --out --json --record --no-record --require-record --expect-sha256 --station --ports --serial --serials --scan --line" ;;
    station) opts="--ports --arrive --fail --scan --serials --upgrade --udisk --flash --rate --record --no-record --require-record --station --expect-sha256 --line" ;;
    config) opts="station produce card report serve demo" ;;
    devices) opts="-n --devices --udisk --flash --rate --json" ;;
    card) opts="--disk --size --yes --force --non-removable --json --record --no-record --require-record --expect-sha256 --station" ;;
    pack) opts="-o --output --force --outside-links" ;;
    inspect) opts="--check --flash --json" ;;
    report) opts="--record --unit --since --until --package --station --json --csv --html --line" ;;
    line) opts="init sync status --line --record --batch" ;;
    serve) opts="--line --record --address --web-port --shift --yield-target --silent-after" ;;
    demo) opts="--workdir --record --no-record --require-record --station" ;;
  esac
  if [[ $cur == -* ]]; then
    COMPREPLY=($(compgen -W "$opts $common" -- "$cur"))
  else
    COMPREPLY=($(compgen -f -- "$cur"))
  fi
}
complete -o filenames -F _fwtool fwtool
